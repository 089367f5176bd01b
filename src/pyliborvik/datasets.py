"""The example data set shipped with pyliborvik, and the generator that made it.

``design_teams.csv`` is synthetic coded discourse from engineering design teams
working in one of two conditions, ``Control`` and ``Mentored``. Each row is one
utterance (line):

=============  ==============================================================
column         meaning
=============  ==============================================================
Condition      ``Control`` or ``Mentored`` (the same for a whole team)
Team           team name, e.g. ``M07``; four or five speakers per team
Activity       ``Brainstorm``, ``Prototype`` or ``Review``; a team's lines in
               one activity form one conversation
Line           1-based line number inside the conversation (time order)
Speaker        speaker name, unique across the data set
<codes>        one 0/1 column per code (see :data:`EXAMPLE_CODES`)
Text           a made-up utterance saying what the line's codes stand for
=============  ==============================================================

Planted structure, which a means rotation between the two conditions must
recover on its first axis: in ``Mentored`` teams the pairs
Data & Design.Reasoning and Technical.Constraints & Performance.Parameters
often occur together on a line, or on a line and its reply; in ``Control``
teams the pairs Client.Requests & Planning and Collaboration & Planning do.
Every other code appears independently at a speaker-specific base rate, so
units also differ in ways unrelated to the condition.

Planted change over the activities: ``Mentored`` teams grow into their
pattern. Their planted pairs are rarer than ``Control``'s in ``Brainstorm``,
as frequent in ``Prototype`` and more frequent in ``Review`` (see
:data:`MENTORED_CHANGE`); ``Control`` teams keep one rate throughout. So
trajectories sliced by activity start close and move apart along the
condition axis.

The file is reproduced exactly by :func:`generate_example` with the default
seed (``python examples/make_example_data.py`` rewrites it). Only NumPy is
needed to generate; pandas is needed to load it as a table.
"""

from __future__ import annotations

import csv
import io
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from ._optional import require_pandas

if TYPE_CHECKING:
    import pandas as pd

EXAMPLE_CODES = [
    "Data",
    "Technical.Constraints",
    "Performance.Parameters",
    "Client.Requests",
    "Design.Reasoning",
    "Collaboration",
    "Planning",
    "Reflection",
]
"""Code columns of the example data, in column order."""

PLANTED_PAIRS = {
    "Mentored": [("Data", "Design.Reasoning"), ("Technical.Constraints", "Performance.Parameters")],
    "Control": [("Client.Requests", "Planning"), ("Collaboration", "Planning")],
}
"""Code pairs planted to co-occur more often in each condition."""

MENTORED_CHANGE = {"Brainstorm": 0.4, "Prototype": 1.0, "Review": 1.75}
"""Share of the planted rate a ``Mentored`` team reaches in each activity."""

CODE_PHRASES = {
    "Data": ("the test data backs this", "our measurements say otherwise"),
    "Technical.Constraints": ("the material limits us", "the motor cannot do that"),
    "Performance.Parameters": ("we need that load rating", "the efficiency target matters"),
    "Client.Requests": ("the client asked for it", "the brief wants it lighter"),
    "Design.Reasoning": ("so this design works because", "the trade-off favours this shape"),
    "Collaboration": ("you take the frame and I take the wiring", "let us split the work"),
    "Planning": ("next we schedule the build", "the deadline is Friday"),
    "Reflection": ("looking back we rushed", "that last test taught us something"),
}
"""What a line says about each code, two ways; the Text column joins them."""

FILLERS = ("Okay.", "Right.", "Hmm, go on.", "Sure.")

EXAMPLE_SEED = 20240611
CONDITIONS = ("Control", "Mentored")
ACTIVITIES = ("Brainstorm", "Prototype", "Review")
FIRST_NAMES = (
    "Ada", "Ben", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun",
    "Kai", "Lena", "Milo", "Nia", "Omar", "Pia", "Quin", "Rosa", "Sami", "Tove",
)

_DATA_DIR = Path(__file__).resolve().parent / "data"


def example_path() -> Path:
    """Return the path of the shipped example CSV file (``design_teams.csv``).

    Returns
    -------
    pathlib.Path

    See Also
    --------
    load_example : The same file as a DataFrame.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> path = orv.example_path()
    >>> path.name, path.is_file()
    ('design_teams.csv', True)
    >>> orv.read_table(path).shape
    (2450, 14)
    """
    return _DATA_DIR / "design_teams.csv"


def load_example() -> pd.DataFrame:
    """Load the shipped example data as a pandas DataFrame.

    Returns
    -------
    pandas.DataFrame
        One row per line; columns as described in :mod:`pyliborvik.datasets`.

    Raises
    ------
    ImportError
        When pandas is not installed.

    See Also
    --------
    example_path : The file itself.

    Examples
    --------
    >>> import pyliborvik as orv
    >>> table = orv.load_example()
    >>> table.shape
    (2450, 14)
    >>> table.groupby("Condition")["Team"].nunique().to_dict()
    {'Control': 16, 'Mentored': 16}
    """
    pandas = require_pandas("load_example")
    return pandas.read_csv(example_path())


def generate_example(
    seed: int = EXAMPLE_SEED,
    teams_per_condition: int = 16,
    lines_per_conversation: tuple[int, int] = (18, 34),
    planted_rate: float = 0.12,
) -> list[dict]:
    """Generate the example coded discourse.

    Parameters
    ----------
    seed : int
        Seed of NumPy's ``default_rng``; the default reproduces the shipped file.
    teams_per_condition : int
        Number of teams in each of the two conditions.
    lines_per_conversation : (int, int)
        Inclusive range of the number of lines of one conversation.
    planted_rate : float
        Probability that a line carries one of its condition's planted pairs
        (both codes on the line, or the second code on the next line).

    Returns
    -------
    list of dict
        One dict per line, keys in column order (see :mod:`pyliborvik.datasets`).

    See Also
    --------
    example_csv_text : The rows as CSV text.

    Examples
    --------
    >>> from pyliborvik.datasets import generate_example
    >>> rows = generate_example(teams_per_condition=2)
    >>> len(rows), rows[0]["Team"], list(rows[0])[:5]
    (292, 'C01', ['Condition', 'Team', 'Activity', 'Line', 'Speaker'])
    """
    rng = np.random.default_rng(seed)
    # The change over activities draws from its own stream, so the speakers,
    # turns and base codes are those the seed gave before it existed.
    change_rng = np.random.default_rng([seed, 1])
    code_index = {code: k for k, code in enumerate(EXAMPLE_CODES)}
    rows: list[dict] = []
    speaker_number = 0
    for condition in CONDITIONS:
        pairs = [(code_index[a], code_index[b]) for a, b in PLANTED_PAIRS[condition]]
        for team_number in range(1, teams_per_condition + 1):
            team = f"{condition[0]}{team_number:02d}"
            team_size = int(rng.integers(4, 6))
            speakers = []
            for _ in range(team_size):
                name = FIRST_NAMES[speaker_number % len(FIRST_NAMES)]
                speakers.append(f"{name}{speaker_number // len(FIRST_NAMES) + 1}")
                speaker_number += 1
            # Speaker-specific base rates: units differ beyond their condition.
            base_rates = rng.uniform(0.04, 0.22, size=(team_size, len(EXAMPLE_CODES)))
            talkativeness = rng.uniform(0.5, 1.5, size=team_size)
            for activity in ACTIVITIES:
                share = MENTORED_CHANGE[activity] if condition == "Mentored" else 1.0
                n_lines = int(rng.integers(lines_per_conversation[0], lines_per_conversation[1] + 1))
                codes = np.zeros((n_lines, len(EXAMPLE_CODES)), dtype=np.int64)
                who = np.empty(n_lines, dtype=np.int64)
                previous = -1
                for line in range(n_lines):
                    # Turn taking: anyone but the previous speaker, weighted by talkativeness.
                    weights = talkativeness.copy()
                    if previous >= 0:
                        weights[previous] = 0.0
                    speaker = int(rng.choice(team_size, p=weights / weights.sum()))
                    who[line] = speaker
                    previous = speaker
                    codes[line] |= (rng.random(len(EXAMPLE_CODES)) < base_rates[speaker]).astype(np.int64)
                    planted = rng.random() < planted_rate
                    if planted:
                        pair = int(rng.integers(len(pairs)))
                        as_reply = line + 1 < n_lines and rng.random() < 0.5
                    # Below the full rate some planted pairs are left out; above
                    # it further lines get one.
                    if share < 1.0 and planted:
                        planted = change_rng.random() < share
                    elif share > 1.0 and not planted and change_rng.random() < (share - 1.0) * planted_rate:
                        planted = True
                        pair = int(change_rng.integers(len(pairs)))
                        as_reply = line + 1 < n_lines and change_rng.random() < 0.5
                    if planted:
                        first, second = pairs[pair]
                        codes[line, first] = 1
                        # Half the time the partner code comes back as the reply.
                        codes[line + 1 if as_reply else line, second] = 1
                for line in range(n_lines):
                    row = {
                        "Condition": condition,
                        "Team": team,
                        "Activity": activity,
                        "Line": line + 1,
                        "Speaker": speakers[who[line]],
                    }
                    row.update({code: int(codes[line, k]) for k, code in enumerate(EXAMPLE_CODES)})
                    row["Text"] = _utterance(codes[line], line)
                    rows.append(row)
    return rows


def _utterance(line_codes: np.ndarray, line: int) -> str:
    """The Text of a line: a phrase per code it carries, or a filler."""
    phrases = [CODE_PHRASES[code][(line + k) % 2] for k, code in enumerate(EXAMPLE_CODES) if line_codes[k]]
    if not phrases:
        return FILLERS[line % len(FILLERS)]
    text = "; ".join(phrases)
    return text[0].upper() + text[1:] + "."


def example_csv_text(rows: list[dict] | None = None) -> str:
    """Render generated rows as CSV text.

    Parameters
    ----------
    rows : list of dict, optional
        Rows as :func:`generate_example` returns them; default: its rows with
        the default settings, the shipped file.

    Returns
    -------
    str
        A header and one record per row, with "\\n" line endings.

    Examples
    --------
    >>> from pyliborvik.datasets import example_csv_text, example_path
    >>> example_csv_text() == example_path().read_text(encoding="utf-8")
    True
    """
    if rows is None:
        rows = generate_example()
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, fieldnames=list(rows[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return buffer.getvalue()
