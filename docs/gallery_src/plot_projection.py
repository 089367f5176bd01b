"""
Projected units
===============

``pyliborvik project`` places the units of a new table in a saved model's
space and draws them over the model's code nodes and training points
(``projection.png``). Here a model of the Control teams' activities takes the
Mentored teams' activities.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt

import pyliborvik as orv

data = orv.load_example()
folder = Path(tempfile.mkdtemp())
data[data["Condition"] == "Control"].to_csv(folder / "control.csv", index=False)
data[data["Condition"] == "Mentored"].to_csv(folder / "mentored.csv", index=False)

codes = "Data,Technical.Constraints,Performance.Parameters,Client.Requests," \
        "Design.Reasoning,Collaboration,Planning,Reflection"
pyliborvik = [sys.executable, "-m", "pyliborvik"]  # the console command `pyliborvik`
subprocess.run([*pyliborvik, "fit", "control.csv", "--units", "Team,Activity",
                "--conversation", "Team,Activity", "--codes", codes, "--window", "all",
                "--groups", "Activity", "--out", "model", "--quiet"], cwd=folder, check=True)
subprocess.run([*pyliborvik, "project", "model/model.orvik", "mentored.csv",
                "--out", "placed", "--quiet"], cwd=folder, check=True)

image = plt.imread(folder / "placed" / "projection.png")
fig, ax = plt.subplots(figsize=(image.shape[1] / 200, image.shape[0] / 200), dpi=200)
ax.imshow(image)
ax.set_axis_off()
fig.subplots_adjust(0, 0, 1, 1)
