"""
The difference network of two groups
====================================

The mean network of one group minus that of the other: each edge is drawn in
the colour of the group whose mean network has more of the connection. The
squares are the two group means with their 95% confidence intervals. This is
``network.png`` of ``pyliborvik fit ... --groups Condition:Mentored:Control``.
"""

import pyliborvik as orv

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration", "Planning", "Reflection"]
model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
                    conversation=["Team", "Activity"], codes=codes,
                    groups=("Condition", "Mentored", "Control"))
ax = model.plot_network()  # a model with two groups draws their difference

# %%
# Any two groups of a column constant within units can be compared this way,
# also the groups of another rotation, and one group's mean network alone:
ax = model.plot_network(group="Mentored")
