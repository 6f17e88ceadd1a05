"""The generic stage's hook of agent_labelled.json: the sample network's
detections, and for each of them a classification that names its label as
the labels file lists it. The names come from the helper module labels.py,
which reads labels.txt; both lie beside this file, as the request gives
them as dependency files of this file's name and version."""
import numpy as np

import labels  # labels.py, beside this file

NAME_BYTES = 32  # one classification record: a name, padded with NULs


def get_object(param=""):
    return {}


def _buffer(data, sizes=None):
    data = np.ascontiguousarray(data).view(np.uint8).reshape(-1)
    n = int(data.size)
    sizes = sizes or (n, 1, 1)
    return (data, n, sizes, (1, sizes[0], sizes[0]), -1)


def named(obj, frame):
    out = {name: (None, 0, (0, 0, 0), (0, 0, 0)) for name in frame
           if name != "FrameNo" and "detection_out" not in name and "class_prob" not in name}
    for name, value in frame.items():
        if "detection_out" in name:
            raw = np.frombuffer(np.ascontiguousarray(value[0]).tobytes(), dtype=np.float32).reshape(-1, 7)
            out["detect"] = _buffer(raw[:, [1, 2, 3, 5, 4, 6]].astype(np.float32))
            names = [labels.name(int(label)) for label in raw[:, 1]]
            print("frame %d: %s" % (frame["FrameNo"], ", ".join(names)))
            records = b"".join(n.encode("utf-8")[:NAME_BYTES - 1].ljust(NAME_BYTES, b"\0") for n in names)
            out["classify"] = _buffer(np.frombuffer(records, dtype=np.uint8), (NAME_BYTES, 1, 1))
    return out
