"""Hooks of pipelines run by quor-agent: feed the scaler and the network, and
shape the generic stage's output into the buffers the agent turns into
results ("detect" records, and with with_frame an encoded frame, its
"frame_info" and a "pts"). The demo (tools/agent-demo.sh) and the agent's
tests use them; slow and paced hold the pipeline to a given frame rate."""
import os
import time

import numpy as np


def get_object(param=""):
    return {"param": param}


def to_scaler(obj, frame):
    for name in frame:
        if "dec_output_" in name:
            return {"input": (name, 0, (0, 0, 0), (0, 0, 0))}
    return {}


def to_network(obj, frame):
    return {"data": ("3-output0", 0, (0, 0, 0), (0, 0, 0))}


def _buffer(data):
    data = np.ascontiguousarray(data).view(np.uint8).reshape(-1)
    n = int(data.size)
    return (data, n, (n, 1, 1), (1, n, n), -1)


def detections(obj, frame):
    """The model's (image, label, confidence, x0, y0, x1, y1) records become
    "detect" records of (label, confidence, x_min, x_max, y_min, y_max)."""
    out = {}
    for name, value in frame.items():
        if name == "FrameNo" or "detection_out" in name or "class_prob" in name:
            continue
        out[name] = (None, 0, (0, 0, 0), (0, 0, 0))
    for name, value in frame.items():
        if "detection_out" in name:
            raw = np.frombuffer(np.ascontiguousarray(value[0]).tobytes(), dtype=np.float32).reshape(-1, 7)
            det = raw[:, [1, 2, 3, 5, 4, 6]].astype(np.float32)
            out["detect"] = _buffer(det)
    return out


def with_frame(obj, frame):
    """detections, plus an encoded frame of obj's parameter in bytes (its
    bytes the frame number), its size and format, and the wall-clock time in
    microseconds as the pts."""
    out = detections(obj, frame)
    size = int(obj["param"] or 1000)
    out["frame_data"] = _buffer(np.full(size, frame["FrameNo"] % 256, dtype=np.uint8))
    out["frame_info"] = _buffer(np.array([176, 144, 4], dtype="<i4"))
    out["pts"] = _buffer(np.array([time.time_ns() // 1000], dtype="<i8"))
    return out


def slow(obj, frame):
    """detections, one frame a second."""
    time.sleep(1.0)
    return detections(obj, frame)


def _hold():
    """While the file /tmp/sorv_hold_<pid> exists, marks the entry in <that
    file>.entered and waits (at most a minute) until the file is gone: a
    test holds the pipeline in work for as long as it needs."""
    path = "/tmp/sorv_hold_%d" % os.getpid()
    if os.path.exists(path):
        open(path + ".entered", "w").close()
        deadline = time.time() + 60
        while os.path.exists(path) and time.time() < deadline:
            time.sleep(0.01)


def held(obj, frame):
    """detections; every frame after the first is held (_hold)."""
    if frame.get("FrameNo", 0) != 0:
        _hold()
    return detections(obj, frame)


def held_scaler(obj, frame):
    """to_scaler; every frame is held (_hold) before the scaler has it."""
    _hold()
    return to_scaler(obj, frame)


def paced(obj, frame):
    """with_frame at 30 frames a second."""
    time.sleep(1.0 / 30)
    return with_frame(obj, frame)
