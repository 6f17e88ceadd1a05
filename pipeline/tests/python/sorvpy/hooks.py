# Hook functions for the Python bridge tests. Each answers through its
# returned buffers, so the C++ side can check what the hook saw.
import builtins
import weakref

import numpy as np

builtins.sorv_hooks_imports = getattr(builtins, "sorv_hooks_imports", 0) + 1


class Obj:
    def __init__(self, param=None):
        self.param = param
        self.kept = []
        self.ref = None


def get_object(param=None):
    return Obj(param)


def get_raises():
    raise RuntimeError("no object today")


def text(s):
    """A plain byte buffer entry holding `s`."""
    arr = np.frombuffer(s.encode(), dtype=np.uint8)
    return (arr, arr.size, (arr.size, 1, 1), (1, 1, 1))


def describe(obj, frame):
    """One text buffer per input: shape, strides, flags and byte sum."""
    out = {}
    for name, value in frame.items():
        if name == "FrameNo":
            out["FrameNo"] = text(str(value))
            continue
        arr, length, sizes, strides, fmt = value
        if arr is None:
            desc = "none len=%d sizes=%s strides=%s fmt=%d" % (length, sizes, strides, fmt)
        else:
            desc = "shape=%s strides=%s dtype=%s writeable=%s sum=%d len=%d fmt=%d" % (
                arr.shape, arr.strides, arr.dtype, arr.flags.writeable, int(arr.sum()), length, fmt)
        out["d:" + name] = text(desc)
    return out


def param(obj, frame):
    return {"param": text(repr(obj.param))}


def returns_none(obj, frame):
    return None


def returns_empty(obj, frame):
    return {}


def raises(obj, frame):
    raise ValueError("hook failed")


def exits(obj, frame):
    raise SystemExit(3)


def pass_through(obj, frame):
    """Entries whose data is not an array name inputs to pass on."""
    return {
        "out": (None, 0, (0, 0, 0), (0, 0, 0)),
        "copy": ("in", 0, (0, 0, 0), (0, 0, 0)),
        "missing": (None, 0, (0, 0, 0), (0, 0, 0)),
    }


def image(obj, frame):
    """A 16 x 8 x 3 byte image, row pitch 48, without a format."""
    arr = np.arange(384, dtype=np.uint8).reshape(8, 16, 3)
    obj.ref = weakref.ref(arr)
    return {"img": (arr, 384, (16, 8, 3), (3, 48, 1))}


def image_alive(obj, frame):
    return {"alive": text(str(obj.ref is not None and obj.ref() is not None))}


def oversized(obj, frame):
    """Entries whose numbers reach past the array's bytes are dropped."""
    arr = np.zeros(384, dtype=np.uint8)
    view = arr[::2]  # 192 elements, stride 2: reaches 383 bytes
    return {
        "too_long": (arr, 385, (385, 1, 1), (1, 1, 1)),
        "sizes_reach": (arr, 384, (16, 8, 3), (3, 49, 1)),
        "view_ok": (view, 383, (383, 1, 1), (1, 1, 1)),
        "view_long": (view, 384, (384, 1, 1), (1, 1, 1)),
        "fits": (arr, 384, (16, 8, 3), (3, 48, 1), 1),
    }


def malformed(obj, frame):
    arr = np.zeros(4, dtype=np.uint8)
    return {
        7: (arr, 4, (4, 1, 1), (1, 1, 1)),
        "not_tuple": [arr, 4, (4, 1, 1), (1, 1, 1)],
        "short": (arr, 4, (4, 1, 1)),
        "long": (arr, 4, (4, 1, 1), (1, 1, 1), 0, 0),
        "bad_len": (arr, "4", (4, 1, 1), (1, 1, 1)),
        "bad_sizes": (arr, 4, (4, 1), (1, 1, 1)),
        "bad_format": (arr, 4, (4, 1, 1), (1, 1, 1), 1.5),
        "huge_len": (arr, 1 << 40, (4, 1, 1), (1, 1, 1)),
        "good": (arr, 4, (4, 1, 1), (1, 1, 1), 2),
    }


def two_tuple(obj, frame):
    return ({"a": text("a")}, {"b": text("b")})


def one_tuple(obj, frame):
    return ({"a": text("a")},)


def keep(obj, frame):
    """Keeps the input arrays past the call."""
    obj.kept = [v[0] for k, v in frame.items() if k != "FrameNo"]
    return {}


def kept_sum(obj, frame):
    return {"sum": text(str(sum(int(a.sum()) for a in obj.kept)))}


def drop(obj, frame):
    obj.kept = []
    return {}


def rename(obj, frame):
    """Passes every input on under "r:" + its name."""
    return {"r:" + k: (k, 0, (0, 0, 0), (0, 0, 0)) for k in frame if k != "FrameNo"}


def imports(obj, frame):
    return {"imports": text(str(builtins.sorv_hooks_imports))}


def returns_list(obj, frame):
    return [text("a")]


def one_tuple_list(obj, frame):
    return ([],)


not_callable = 3


def only_entry(obj, frame):
    """Answers with the one entry of `malformed` that the user object names."""
    return {obj.param: malformed(obj, frame)[obj.param]}


def echo(obj, frame):
    """Answers every input with its own entry: a new buffer over its array."""
    return {k: v for k, v in frame.items() if k != "FrameNo"}
