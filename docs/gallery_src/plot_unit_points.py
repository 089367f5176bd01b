"""
Unit points
===========

Every unit's point coloured by group, with each group's mean and its 95%
confidence interval; the axes carry the dimension's share of variance. This
is ``points.png`` of the command line.
"""

import pyliborvik as orv

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration", "Planning", "Reflection"]
data = orv.load_example()
model = orv.fit_ena(data, units=["Condition", "Speaker"], conversation=["Team", "Activity"],
                    codes=codes, groups=("Condition", "Mentored", "Control"))
ax = orv.plot_points(model)

# %%
# Three groups: the team activities of every team, grouped by activity, in
# the generalized means rotation (GMR1).
activities = orv.fit_ena(data, units=["Team", "Activity"], conversation=["Team", "Activity"],
                         codes=codes, window=None, groups="Activity")
ax = orv.plot_points(activities)
