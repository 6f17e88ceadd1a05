"""A plain HTTP/2 client for tests of the agent's connection front: it sends
gRPC calls frame by frame, so that a test can declare a message's length,
send its bytes at its own pace, open header blocks it never ends, reset
streams or stop reading, and see what the agent answers frame by frame.

The sender keeps to the flow-control windows the server gives. Header
blocks it sends are literals without indexing (no HPACK table); the
agent's blocks are read with libnghttp2's decoder through ctypes (`Hpack`),
as an nghttp2 client reads them, with its checks: a block it cannot read
is kept in `hpack_errors`.
"""
import ctypes
import ctypes.util
import socket
import struct

import quor_agent_pb2 as pb

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
PADDED = 0x8
ENHANCE_YOUR_CALM = 0xB
REFUSED_STREAM = 0x7

AGENT_STATUS = "/quor.grpcService.AgentService/AgentStatus"
IMAGE_INFER = "/quor.grpcService.InferService/ImageInfer"
PIPELINE_STATUS = "/quor.grpcService.PipelineService/PipelineStatus"


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """A header field as a literal with a new name, not indexed."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(path, *extra):
    """A request's header block: POST, http, :path, :authority, content-type,
    te and any `extra` (name, value) pairs."""
    block = (b"\x83\x86" + literal(":path", path) + literal(":authority", "127.0.0.1") +
             literal("content-type", "application/grpc") + literal("te", "trailers"))
    for name, value in extra:
        block += literal(name, value)
    return block


def message(length, head=b"", compressed=False):
    """The prefix of a gRPC message declaring `length` bytes, then `head`."""
    return bytes([1 if compressed else 0]) + struct.pack(">I", length) + head


class Connection:
    """One HTTP/2 connection to the agent at 127.0.0.1:`port`, from the
    loopback address `source` (127.0.0.1 by default: any address of
    127.0.0.0/8 reaches the agent, and each is a client of its own).
    `settings` are (key, value) pairs of the client's SETTINGS."""

    def __init__(self, port, source="127.0.0.1", settings=(), timeout=120):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        payload = b"".join(struct.pack(">HI", k, v) for k, v in settings)
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, payload))
        self.pending = b""
        self.window = 65535
        self.initial = 65535
        self.windows = {}
        self.ended = {}  # stream -> (its header fields, RST_STREAM code or None)
        self.headers = {}  # stream -> the header blocks read on it, each a dict
        self.hpack = Hpack()
        self.hpack_errors = []
        self.table_size = dict(settings).get(1)  # SETTINGS_HEADER_TABLE_SIZE asked for
        self._block = None  # (stream, flags, bytes) of a header block being read
        self.data = {}
        self.updates = {}  # stream -> WINDOW_UPDATE frames the server sent for it
        self.frames = []  # every frame read: (type, flags, stream, payload)
        self.goaway = None  # (last stream, code, text) once the server said GOAWAY
        self.settings_acked = 0
        self.closed = False
        # Answers nothing of its own (SETTINGS and PING acknowledgements,
        # WINDOW_UPDATE): a client whose header block is left open may send
        # no other frame.
        self.quiet = False
        self.next_stream = 1

    def send_frame(self, kind, flags, stream, payload=b""):
        self.sock.sendall(frame(kind, flags, stream, payload))

    def open(self, path, *extra, end=False):
        """Starts a call to `path`: its stream number."""
        stream = self.next_stream
        self.next_stream += 2
        self.windows[stream] = self.initial
        self.send_frame(HEADERS, END_HEADERS | (END_STREAM if end else 0), stream, request_block(path, *extra))
        return stream

    def read(self):
        """Reads one frame from the agent and keeps what it says; False once
        the connection has closed."""
        while len(self.pending) < 9 or len(self.pending) < 9 + int.from_bytes(self.pending[:3], "big"):
            try:
                got = self.sock.recv(1 << 20)
            except (ConnectionResetError, socket.timeout, OSError):
                got = b""
            if not got:
                self.closed = True
                return False
            self.pending += got
        length = int.from_bytes(self.pending[:3], "big")
        kind, flags = self.pending[3], self.pending[4]
        stream = int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF
        payload, self.pending = self.pending[9:9 + length], self.pending[9 + length:]
        self.frames.append((kind, flags, stream, payload))
        try:
            self._answer(kind, flags, stream, payload)
        except OSError:
            pass  # the agent may have closed its side; what it sent is kept
        return True

    def _send_own(self, data):
        if not self.quiet:
            self.sock.sendall(data)

    def _answer(self, kind, flags, stream, payload):
        if kind == SETTINGS and flags & ACK:
            self.settings_acked += 1
            if self.settings_acked == 1 and self.table_size is not None:
                self.hpack.table_size(self.table_size)
        elif kind == SETTINGS:
            for i in range(0, len(payload), 6):
                key, value = struct.unpack(">HI", payload[i:i + 6])
                if key == 4:
                    for s in self.windows:
                        self.windows[s] += value - self.initial
                    self.initial = value
            self._send_own(frame(SETTINGS, ACK, 0, b""))
        elif kind == PING and not flags & ACK:
            self._send_own(frame(PING, ACK, 0, payload))
        elif kind == WINDOW_UPDATE:
            add = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
            if stream == 0:
                self.window += add
            elif stream in self.windows:
                self.windows[stream] += add
                self.updates[stream] = self.updates.get(stream, 0) + 1
        elif kind == DATA:
            self.data[stream] = self.data.get(stream, b"") + payload
            if payload:
                self._send_own(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", len(payload))))
        elif kind == HEADERS:
            begin, end = 0, len(payload)
            if flags & PADDED:
                begin, end = 1, len(payload) - payload[0]
            if flags & 0x20:
                begin += 5
            self._block = (stream, flags, payload[begin:end])
            if flags & END_HEADERS:
                self._block_end()
        elif kind == CONTINUATION and self._block:
            self._block = (self._block[0], self._block[1], self._block[2] + payload)
            if flags & END_HEADERS:
                self._block_end()
        elif kind == RST_STREAM:
            self.ended.setdefault(stream, (self.fields(stream), struct.unpack(">I", payload)[0]))
        elif kind == GOAWAY:
            last, code = struct.unpack(">II", payload[:8])
            self.goaway = (last & 0x7FFFFFFF, code, payload[8:])

    def _block_end(self):
        stream, flags, block = self._block
        self._block = None
        try:
            fields = dict(self.hpack.read(block))
        except ValueError as err:
            self.hpack_errors.append((stream, str(err)))
            fields = {}
        self.headers.setdefault(stream, []).append(fields)
        if flags & END_STREAM:
            self.ended[stream] = (self.fields(stream), None)

    def fields(self, stream):
        """Every header field the agent sent on `stream`, its blocks merged."""
        merged = {}
        for block in self.headers.get(stream, []):
            merged.update(block)
        return merged

    def send(self, stream, data, end=False):
        """Sends `data` on `stream` as the windows allow; False when the
        call ended (or the connection closed) before all of it was sent."""
        data = memoryview(data)
        while True:
            if stream in self.ended:
                return False
            room = min(self.window, self.windows[stream], 16384, len(data))
            if room > 0 or (not data and end):
                last = end and room == len(data)
                self.sock.sendall(frame(DATA, END_STREAM if last else 0, stream, bytes(data[:room])))
                self.window -= room
                self.windows[stream] -= room
                data = data[room:]
                if not data:
                    return True
            elif not self.read():
                return False

    def wait_end(self, stream):
        """What ended the call on `stream`: (its header fields, the RST_STREAM
        code or None), None when the connection closed first."""
        while stream not in self.ended:
            if not self.read():
                return None
        return self.ended[stream]

    def wait_read(self, stream):
        """True once the server has read what `stream` sent so far: it
        works on a connection's frames in order, so once it acknowledges a
        PING sent after them it has; False when the call ended first."""
        self.pings = getattr(self, "pings", 0) + 1
        opaque = struct.pack(">Q", self.pings)
        self.send_frame(PING, 0, 0, opaque)
        while not any(kind == PING and flags & ACK and payload == opaque for kind, flags, _, payload in self.frames):
            if stream in self.ended or not self.read():
                return False
        return stream not in self.ended

    def wait_goaway(self):
        """The GOAWAY the server sent, read up to the end of the connection."""
        while self.read():
            pass
        return self.goaway

    def agent_status(self):
        """An AgentStatus call on this connection: its reply, None when it
        got none."""
        stream = self.open(AGENT_STATUS)
        self.send(stream, message(0), end=True)
        # What ended the call (None: the connection closed first), for a
        # caller to say why there was no reply.
        self.last_end = self.wait_end(stream)
        reply = self.data.get(stream, b"")
        return pb.AgentStatusRes.FromString(reply[5:]) if len(reply) >= 5 else None

    def close(self):
        self.sock.close()


def settle(port, source, calls=5):
    """Makes `calls` connections from `source`, each with one AgentStatus:
    what the agent keeps after its first calls is then counted in the
    figures a test takes of it idle."""
    for _ in range(calls):
        c = Connection(port, source=source)
        c.agent_status()
        c.close()


class Hpack:
    """An HPACK decoder of libnghttp2 (the one nghttp2-based clients use),
    for the header blocks the agent sends one connection."""

    class _Nv(ctypes.Structure):
        _fields_ = [("name", ctypes.POINTER(ctypes.c_uint8)), ("value", ctypes.POINTER(ctypes.c_uint8)),
                    ("namelen", ctypes.c_size_t), ("valuelen", ctypes.c_size_t), ("flags", ctypes.c_uint8)]

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("nghttp2") or "libnghttp2.so.14")
        self.lib.nghttp2_hd_inflate_hd2.restype = ctypes.c_ssize_t
        self.lib.nghttp2_hd_inflate_hd2.argtypes = [ctypes.c_void_p, ctypes.POINTER(Hpack._Nv),
                                                    ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_size_t,
                                                    ctypes.c_int]
        self.lib.nghttp2_hd_inflate_change_table_size.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib.nghttp2_hd_inflate_end_headers.argtypes = [ctypes.c_void_p]
        self.lib.nghttp2_hd_inflate_del.argtypes = [ctypes.c_void_p]
        self.inflater = ctypes.c_void_p()
        assert self.lib.nghttp2_hd_inflate_new(ctypes.byref(self.inflater)) == 0

    def table_size(self, size):
        """The client has applied SETTINGS_HEADER_TABLE_SIZE `size` (the
        server acknowledged it)."""
        self.lib.nghttp2_hd_inflate_change_table_size(self.inflater, size)

    def read(self, block):
        """The (name, value) fields of one block; raises ValueError with
        nghttp2's error when the block is not valid for this decoder."""
        fields = []
        data = bytes(block)
        offset = 0
        while True:
            nv = Hpack._Nv()
            flags = ctypes.c_int(0)
            used = self.lib.nghttp2_hd_inflate_hd2(self.inflater, ctypes.byref(nv), ctypes.byref(flags),
                                                  data[offset:], len(data) - offset, 1)
            if used < 0:
                raise ValueError("nghttp2 cannot read the header block: error %d" % used)
            offset += used
            if flags.value & 0x02:
                fields.append((ctypes.string_at(nv.name, nv.namelen).decode(),
                               ctypes.string_at(nv.value, nv.valuelen).decode()))
            if flags.value & 0x01:
                self.lib.nghttp2_hd_inflate_end_headers(self.inflater)
                return fields
            if not flags.value & 0x02 and offset == len(data):
                return fields

    def close(self):
        self.lib.nghttp2_hd_inflate_del(self.inflater)
