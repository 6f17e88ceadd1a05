"""Processing hooks of the sample pipelines: the generic stage's recording
hook. The other stages need no hook: they take the output of the stage
before them by default.

Each buffer arrives as (array, length, sizes, strides, format); a hook
returns a dictionary of output buffers, where a buffer given as a name
(text) passes that input on under the new name, and one whose array is None
passes the input of the same name on unchanged.
"""


def get_object(param=""):
    """User object of a hook: its parameter and a frame count."""
    return {"param": param, "frames": 0}


def record_detections(obj, frame):
    """Appends one line per frame to the file named by the hook's parameter:
    the frame number and the byte count of its detections. Passes every
    buffer on unchanged."""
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
