"""Figures of a fitted model: one style (:mod:`.style`), static plots (:mod:`.static`,
:mod:`.paths`) and the interactive report's figures (:mod:`.interactive`).

The modules need matplotlib or plotly; import them directly.
"""
