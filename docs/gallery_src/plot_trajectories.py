"""
Trajectories
============

With networks per slice (here per activity) fitted in one space, each
group's mean point per slice, joined in slice order, with its interval in
both dimensions; from five slices on, the fitted curve too. This is
``trajectories.png`` of ``pyliborvik fit ... --slices Activity``.
"""

import pyliborvik as orv

codes = ["Data", "Technical.Constraints", "Performance.Parameters", "Client.Requests",
         "Design.Reasoning", "Collaboration", "Planning", "Reflection"]
model = orv.fit_ena(orv.load_example(), units=["Condition", "Speaker"],
                    conversation=["Team", "Activity"], codes=codes,
                    groups=("Condition", "Mentored", "Control"), slices="Activity")
ax = model.plot_trajectories()
