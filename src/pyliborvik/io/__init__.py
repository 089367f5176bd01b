"""Reading and writing files: tables of coded lines (:mod:`.table`, :mod:`.csvfile`,
:mod:`.times`) and the model file (:mod:`.modelfile`).
"""
