"""Processing hooks of the sample pipelines: the generic stage's recording
hook. The other stages need no hook: they take the output of the stage
before them by default.

Each buffer arrives as (array, length, sizes, strides, format); a hook
returns a dictionary of output buffers, where a buffer given as a name
(text) passes that input on under the new name, and one whose array is None
passes the input of the same name on unchanged.
"""


# The files record_detections has started in this process: each run starts
# its files afresh (a run of several passes makes one object per pass, and
# they add to the same file).
_started = set()


def get_object(param=""):
    """User object of a hook: its parameter and a frame count. The file the
    parameter names is emptied the first time this process names it, so a
    second run leaves the lines of its own frames, not of both runs."""
    if param and param not in _started:
        _started.add(param)
        open(param, "w").close()
    return {"param": param, "frames": 0}


def record_detections(obj, frame):
    """Appends one line per frame to the file named by the hook's parameter
    (emptied by get_object when the run began): the frame number and the
    byte count of its detections. Passes every buffer on unchanged."""
    detect = 0
    out = {}
    for name, value in frame.items():
        if name == "FrameNo":
            continue
        out[name] = (None, 0, (0, 0, 0), (0, 0, 0))
        if "detect" in name:
            detect += int(value[1])
    obj["frames"] += 1
    if obj["param"]:
        with open(obj["param"], "a") as f:
            f.write("frame %d detect %d\n" % (frame["FrameNo"], detect))
    return out
