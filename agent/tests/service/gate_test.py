"""The running quor-agent's message gate against HTTP/2 clients that are
well-behaved but unusual, and against hostile ones: a strict client
(python3-h2, which checks every frame the agent sends against the settings
it has had acknowledged: flow-control windows, the header table), a grpcio
channel with its default BDP probing, and frames made by hand
(h2_client.py). Checked: settings take effect as RFC 9113 says and no
answer waits behind another stream's; requests whose gRPC fields repeat are
refused before gRPC sees them, whatever they compress; protocol errors are
answered with the RFC's GOAWAY or RST_STREAM.

Each client is a loopback address of its own."""
import os
import socket
import struct
import sys
import threading
import time
import unittest
import zlib

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as raw  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from agent_harness import ASAN_ENV, peak_mb, reset_peak, rss_mb, wait_for  # noqa: E402

PROTOCOL_ERROR, FRAME_SIZE_ERROR, STREAM_CLOSED = 0x1, 0x6, 0x5


def images_request(public_id, count):
    """An ImageInfer request of `count` small PNG images, as a gRPC message."""
    req = pb.InferenceReq(id=public_id)
    png = h.png(32, 32)
    for n in range(count):
        img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(png))
        img.resolution.width, img.resolution.height = 32, 32
        img.buf.bBuf.value = png
    body = req.SerializeToString()
    return b"\0" + struct.pack(">I", len(body)) + body


class StrictClient:
    """A client of python3-h2 on one connection: it fails (`fault`) on any
    frame the agent sends past the flow-control windows it has had
    acknowledged, or any header block its decoder, held to the table size
    it has had acknowledged, cannot read."""

    def __init__(self, port, source, settings=None, timeout=60):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.acked = 0  # SETTINGS of ours acknowledged
        self.data = {}  # stream -> bytes of its answer
        self.ended = {}  # stream -> its trailers (dict), or ("reset", code)
        self.reading = set()  # streams whose windows the client opens as it reads
        self.fault = None
        self.goaway = None
        self.flush()

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def request(self, path, body, read=True):
        """Opens a call to `path` sending `body` and ending its side; its
        stream. With `read`, its window is opened as its answer arrives."""
        stream = self.conn.get_next_available_stream_id()
        self.conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":path", path),
                                        (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                                        ("te", "trailers")])
        self.conn.send_data(stream, body, end_stream=True)
        if read:
            self.reading.add(stream)
        self.flush()
        return stream

    def messages(self, stream):
        """The gRPC messages of `stream`'s answer so far."""
        out, data = [], self.data.get(stream, b"")
        while len(data) >= 5 and len(data) >= 5 + struct.unpack(">I", data[1:5])[0]:
            n = struct.unpack(">I", data[1:5])[0]
            out.append(data[5:5 + n])
            data = data[5 + n:]
        return out

    def read_until(self, done, timeout=60):
        """Reads until `done()`, a fault, the connection's end or the
        time-out; whether `done()`."""
        deadline = time.time() + timeout
        while not done() and self.fault is None and time.time() < deadline:
            self.sock.settimeout(max(0.05, min(1, deadline - time.time())))
            try:
                got = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError as err:
                self.fault = "the connection failed: %s" % err
                break
            if not got:
                self.fault = self.fault or "the agent closed the connection"
                break
            try:
                events = self.conn.receive_data(got)
            except h2.exceptions.ProtocolError as err:
                self.fault = "%s: %s" % (type(err).__name__, err)
                break
            for event in events:
                self.on(event)
            self.flush()
        return done()

    def on(self, event):
        if isinstance(event, h2.events.DataReceived):
            self.data[event.stream_id] = self.data.get(event.stream_id, b"") + event.data
            if event.stream_id in self.reading:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            else:
                self.conn.increment_flow_control_window(event.flow_controlled_length)
        elif isinstance(event, h2.events.TrailersReceived):
            self.ended[event.stream_id] = dict(event.headers)
        elif isinstance(event, h2.events.StreamReset):
            self.ended.setdefault(event.stream_id, ("reset", event.error_code))
        elif isinstance(event, h2.events.SettingsAcknowledged):
            self.acked += 1
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.goaway = (event.error_code, event.additional_data)
            self.fault = "GOAWAY %r" % (self.goaway,)

    def agent_status(self, timeout=10):
        """An AgentStatus call on this connection: its reply, or None when it
        got none within `timeout`."""
        stream = self.request(raw.AGENT_STATUS, b"\0\0\0\0\0")
        if not self.read_until(lambda: stream in self.ended, timeout):
            return None
        messages = self.messages(stream)
        return pb.AgentStatusRes.FromString(messages[0]) if messages else None

    def close(self):
        self.sock.close()


class AnswersTest(unittest.TestCase):
    """Answers flow as each stream's windows and the connection's allow,
    whatever another stream does, and settings count as the RFC says: an
    image pipeline whose every answer carries 20 kB (or 1 MiB) of frame."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.agent = h.hooks_agent(cls.files, "-connection_idle_ms", "30000", env=ASAN_ENV)
        for name, frame_bytes in (("small", 20000), ("large", 1 << 20)):
            r = cls.agent.create(h.sample_pipeline(cls.files.url, name=name, image=True, hook="with_frame",
                                                   frame_bytes=frame_bytes))
            assert r.code() == "OK", r
            setattr(cls, name, r.first["pipeline"]["id"])

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def test_a_window_the_client_raises_lets_its_answers_out(self):
        # A strict client opens no window for answers and takes no table
        # for header blocks (both acknowledged), makes four image calls of
        # eight answers each, then raises the window (RFC 9113's way of
        # opening every stream's), and lowers and raises it again twenty
        # times while the answers come.
        c = StrictClient(self.agent.port, "127.0.9.1", {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0,
                                                        h2.settings.SettingCodes.HEADER_TABLE_SIZE: 0})
        try:
            self.assertTrue(c.read_until(lambda: c.acked >= 2, 30), c.fault)
            c.conn.increment_flow_control_window(1 << 30)
            streams = [c.request(raw.IMAGE_INFER, images_request(self.small, 8)) for _ in range(4)]
            time.sleep(1)
            c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
            c.flush()
            # Each call has sent its images and half-closed: it ends with its
            # STREAM_EOS once its eight images are answered.
            done = lambda: all(len(c.messages(s)) >= 9 for s in streams)
            for n in range(20):
                c.read_until(lambda: c.acked >= 3 + n, 10)
                if c.fault is not None:
                    break
                c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0 if n % 2 == 0 else 1 << 20})
                c.flush()
            self.assertTrue(c.read_until(done, 60),
                            "%s; answers: %r" % (c.fault, [len(c.messages(s)) for s in streams]))
            for s in streams:
                answers = [pb.InferenceRes.FromString(m) for m in c.messages(s)]
                self.assertEqual(len(answers), 9)
                for a in answers[:8]:
                    self.assertEqual(a.status.code, pb.ResStatus.OK, a.status)
                    self.assertNotEqual(a.infer_state, pb.STREAM_EOS, a)
                self.assertEqual((answers[8].infer_state, answers[8].status.code), (pb.STREAM_EOS, pb.ResStatus.OK),
                                 answers[8])
            self.assertIsNone(c.fault)
        finally:
            c.close()

    def test_a_stream_whose_reader_is_slow_holds_up_no_other(self):
        # A strict client reads four image calls' 1 MiB answers no further
        # than their first window (their stream windows stay shut, the
        # connection's open): an AgentStatus on the same connection is
        # answered at once, on the client's first connection as on its
        # eighth, seven idle ones before it.
        for source, idle in (("127.0.9.2", 0), ("127.0.9.3", 7)):
            with self.subTest(idle_connections_before=idle):
                before = []
                c = None
                try:
                    for _ in range(idle):
                        before.append(raw.Connection(self.agent.port, source=source, timeout=30))
                        # The gate has taken it once it has sent its SETTINGS.
                        while not any(kind == raw.SETTINGS for kind, _, _, _ in before[-1].frames) and \
                                before[-1].read():
                            pass
                    c = StrictClient(self.agent.port, source)
                    self.assertTrue(c.read_until(lambda: c.acked >= 1, 30), c.fault)
                    c.conn.increment_flow_control_window(1 << 30)
                    for _ in range(4):
                        c.request(raw.IMAGE_INFER, images_request(self.large, 8), read=False)
                    # Each gets its first window, whatever the others do.
                    self.assertTrue(c.read_until(lambda: sum(len(d) for d in c.data.values()) >= 4 * 65535, 15),
                                    "the slow streams held up one another on a connection with %d idle ones of its "
                                    "client before it: %d bytes of answers came (%s)"
                                    % (idle, sum(len(d) for d in c.data.values()), c.fault))
                    started = time.time()
                    reply = c.agent_status(timeout=15)
                    self.assertIsNotNone(reply, "no answer to AgentStatus behind the slow streams on a connection "
                                         "with %d idle ones of its client before it: %s" % (idle, c.fault))
                    self.assertEqual(reply.status.code, pb.ResStatus.OK)
                    self.assertLess(time.time() - started, 15)
                    self.assertIsNone(c.fault)
                finally:
                    if c:
                        c.close()
                    for other in before:
                        other.close()

    def test_a_grpcio_channel_whose_calls_pause_serves_its_other_calls(self):
        # A grpcio channel (BDP probing on, as by default): eight image calls
        # whose answers it does not read for 12 s, and meanwhile AgentStatus
        # calls on the same channel; then all answers are read.
        with grpc.insecure_channel(self.agent.target, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
            stub = rpc.InferServiceStub(channel)
            request = pb.InferenceReq.FromString(images_request(self.large, 8)[5:])
            calls = [stub.ImageInfer(iter([request]), timeout=120) for _ in range(8)]
            paused_until = time.time() + 12
            statuses = []
            while time.time() < paused_until:
                reply = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=10)
                statuses.append(reply.status.code)
                time.sleep(1)
            self.assertEqual(statuses, [pb.ResStatus.OK] * len(statuses))
            # (Each call ends with a STREAM_EOS after its eight answers; the
            # client ends it before that.)
            for call in calls:
                answers = [next(call) for _ in range(8)]
                call.cancel()
                for a in answers:
                    self.assertEqual(a.status.code, pb.ResStatus.OK, a.status)


class FieldsTest(unittest.TestCase):
    """The gate and gRPC judge the same request: one whose gRPC fields
    repeat is refused before gRPC sees it, so a compressed message is
    followed to its method's bound whatever its first field named. The
    agent's address space is capped so that a fault fails the test rather
    than the machine."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent("-connection_idle_ms", "3000", env=ASAN_ENV)
        cls.agent.cap_memory(2048)
        raw.settle(cls.agent.port, "127.0.10.99")
        cls.idle_mb = rss_mb(cls.agent)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    @staticmethod
    def gzip_of_zeros(mib):
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        chunk = bytes(1 << 20)
        return b"".join(z.compress(chunk) for _ in range(mib)) + z.flush()

    def test_a_repeated_encoding_is_refused_before_gRPC_expands_the_message(self):
        # AgentStatus calls naming grpc-encoding twice, the first one the
        # gate would not expand and then gzip, with a 600 MiB gzip bomb.
        bomb = self.gzip_of_zeros(600)
        reset_peak(self.agent)
        for first in ("identity", "snappy"):
            with self.subTest(first=first):
                c = raw.Connection(self.agent.port, source="127.0.10.1")
                try:
                    stream = c.open(raw.AGENT_STATUS, ("grpc-encoding", first), ("grpc-encoding", "gzip"))
                    c.send(stream, raw.message(len(bomb), bomb, compressed=True), end=True)
                    ended = c.wait_end(stream)
                    self.assertIsNotNone(ended, "the connection closed")
                    fields, _ = ended
                    self.assertEqual(fields.get("grpc-status"), "3", fields)
                    self.assertIn("The request repeats its grpc-encoding field", fields.get("grpc-message", ""))
                    self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
                finally:
                    c.close()
        self.assertLess(peak_mb(self.agent) - self.idle_mb, 300)
        self.assertIsNone(self.agent.proc.poll(), "the agent has ended")

    def test_a_request_naming_two_paths_is_refused_and_holds_no_connection(self):
        # HEADERS-only calls naming :path ImageInfer, then Create: each is
        # refused at once (RST_STREAM PROTOCOL_ERROR, as RFC 9113 8.1.1 has
        # malformed requests), so none holds its connection.
        conns = []
        try:
            for _ in range(10):
                c = raw.Connection(self.agent.port, source="127.0.10.2", timeout=15)
                c.open(raw.IMAGE_INFER, (":path", "/quor.grpcService.PipelineService/Create"))
                conns.append(c)
            for c in conns:
                ended = c.wait_end(1)
                self.assertIsNotNone(ended, "the call was not refused")
                self.assertEqual(ended[1], PROTOCOL_ERROR, ended)
        finally:
            for c in conns:
                c.close()


class ProtocolErrorsTest(unittest.TestCase):
    """Protocol errors are answered as RFC 9113 says: a connection error
    with GOAWAY and its code, after which the agent closes the connection;
    a stream error with RST_STREAM. Nothing is silently ignored."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent(env=ASAN_ENV)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def test_each_error_gets_its_code(self):
        image = raw.request_block(raw.IMAGE_INFER)
        cases = (
            ("HEADERS on a stream below the newest", raw.frame(raw.HEADERS, raw.END_HEADERS, 5, image) +
             raw.frame(raw.HEADERS, raw.END_HEADERS, 3, image), "GOAWAY", PROTOCOL_ERROR),
            ("HEADERS again on a closed stream",
             raw.frame(raw.HEADERS, raw.END_HEADERS | raw.END_STREAM, 1, raw.request_block(raw.AGENT_STATUS)) +
             raw.frame(raw.HEADERS, raw.END_HEADERS, 1, image), "GOAWAY", STREAM_CLOSED),
            ("WINDOW_UPDATE on an idle stream", raw.frame(raw.WINDOW_UPDATE, 0, 9, struct.pack(">I", 10)),
             "GOAWAY", PROTOCOL_ERROR),
            ("PRIORITY of 4 bytes", raw.frame(raw.PRIORITY, 0, 1, bytes(4)), "GOAWAY", FRAME_SIZE_ERROR),
            ("PRIORITY on stream 0", raw.frame(raw.PRIORITY, 0, 0, bytes(5)), "GOAWAY", PROTOCOL_ERROR),
            # A stream error nghttp2 treats as the connection's (RFC 9113 5.4.1).
            ("a stream depending on itself", raw.frame(raw.PRIORITY, 0, 1, struct.pack(">IB", 1, 16)),
             "GOAWAY", PROTOCOL_ERROR),
            ("an even stream", raw.frame(raw.HEADERS, raw.END_HEADERS, 2, image), "GOAWAY", PROTOCOL_ERROR),
            ("CONTINUATION interleaved with another stream's frame", raw.frame(raw.HEADERS, 0, 1, image) +
             raw.frame(raw.DATA, 0, 3, b"x"), "GOAWAY", PROTOCOL_ERROR),
            ("DATA on stream 0", raw.frame(raw.DATA, 0, 0, b"x"), "GOAWAY", PROTOCOL_ERROR),
            ("SETTINGS_ENABLE_PUSH 2", raw.frame(raw.SETTINGS, 0, 0, struct.pack(">HI", 2, 2)), "GOAWAY",
             PROTOCOL_ERROR),
            ("RST_STREAM on an idle stream", raw.frame(raw.RST_STREAM, 0, 9, struct.pack(">I", 8)), "GOAWAY",
             PROTOCOL_ERROR),
        )
        for what, frames, answer, code in cases:
            with self.subTest(what=what):
                c = raw.Connection(self.agent.port, source="127.0.11.1", timeout=15)
                try:
                    c.sock.sendall(frames)
                    if answer == "GOAWAY":
                        goaway = c.wait_goaway()
                        self.assertIsNotNone(goaway, "closed without GOAWAY")
                        self.assertEqual(goaway[1], code, goaway)
                    else:
                        c.sock.settimeout(15)
                        while not any(kind == raw.RST_STREAM for kind, _, _, _ in c.frames) and c.read():
                            pass
                        resets = [p for kind, _, s, p in c.frames if kind == raw.RST_STREAM and s == 1]
                        self.assertEqual(resets, [struct.pack(">I", code)])
                finally:
                    c.close()
        c = raw.Connection(self.agent.port, source="127.0.11.2")
        try:
            self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
        finally:
            c.close()

    def test_headers_again_on_a_stream_that_has_closed(self):
        # The second HEADERS comes in a write of its own, once the first call
        # has ended and 150 calls after it (nghttp2 keeps 100 closed streams
        # of its own), so that the gate's record of the streams closed lately
        # decides: one answered is a connection error (RFC 9113 5.1); one the
        # gate refused and reset may still have frames on their way, which
        # are ignored.
        image = raw.request_block(raw.IMAGE_INFER)
        # (what, the first call's message, whether it ends its stream, the
        # GOAWAY's code or None for none)
        cases = (
            ("answered", raw.message(0), True, STREAM_CLOSED),
            ("refused by the gate", raw.message(5 << 20), False, None),
        )
        for what, message, ends, code in cases:
            with self.subTest(what=what):
                c = raw.Connection(self.agent.port, source="127.0.11.3", timeout=30)
                try:
                    first = c.open(raw.AGENT_STATUS)
                    c.send(first, message, end=ends)
                    self.assertIsNotNone(c.wait_end(first), "the first call got no answer")
                    for _ in range(3):
                        batch = [c.open(raw.AGENT_STATUS) for _ in range(50)]
                        for stream in batch:
                            c.send(stream, raw.message(0), end=True)
                        for stream in batch:
                            self.assertIsNotNone(c.wait_end(stream), "a call after the first got no answer")
                    c.send_frame(raw.HEADERS, raw.END_HEADERS, first, image)
                    if code is None:
                        reply = c.agent_status()
                        self.assertIsNotNone(reply, "HEADERS on a stream the gate had reset ended the connection: "
                                             "GOAWAY %r" % (c.goaway,))
                        self.assertEqual(reply.status.code, pb.ResStatus.OK)
                        continue
                    goaway = c.wait_goaway()
                    self.assertIsNotNone(goaway, "closed without GOAWAY")
                    self.assertEqual(goaway[1], code, "HEADERS again on stream %d, answered and closed, got GOAWAY "
                                     "%r: the gate did not find it among the streams closed lately" % (first, goaway))
                finally:
                    c.close()


if __name__ == "__main__":
    unittest.main()
