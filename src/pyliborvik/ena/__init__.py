"""The analysis itself: coded lines (:mod:`.lines`), their checks (:mod:`.options`,
:mod:`.groups`), the connection layout (:mod:`.layout`), accumulation (:mod:`.accumulate`,
:mod:`.networks`, :mod:`.slices`, :mod:`.cluster`), the fitted space (:mod:`.model`,
:mod:`.rotations`), projection (:mod:`.project`), saved models (:mod:`.saved`), the lines
behind a connection (:mod:`.contributions`) and the one-call pipeline (:mod:`.pipeline`).
"""
