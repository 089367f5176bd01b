"""
The mean network
================

The code nodes of a space and, as edges, the mean network of all units: edge
width and opacity follow the connection's weight. The space here is the SVD
of the speakers' networks (no groups).
"""

import pyliborvik as orv

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration", "Planning", "Reflection"]
model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
                    conversation=["Team", "Activity"], codes=codes)
ax = orv.plot_network(model, weights="mean")
