"""Statistics of a fitted model: goodness of fit (:mod:`.goodness`), group comparisons
(:mod:`.compare`) and trajectories over slices (:mod:`.trajectories`).
"""
