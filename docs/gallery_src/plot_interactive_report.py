"""
The interactive report's figures
================================

The figures of ``report.html``, as a model shows them in a notebook: the
network (choose the network in the menu, hide weak connections with the
slider, hover over a connection for its weight) and the unit points (hover
over a point, click a legend entry to hide a group). plotly.js is inside the
output, so the page needs no network.
"""

import pyliborvik as orv

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration", "Planning", "Reflection"]
model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
                    conversation=["Team", "Activity"], codes=codes,
                    groups=("Condition", "Mentored", "Control"))
model
