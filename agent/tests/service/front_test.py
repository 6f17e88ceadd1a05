"""What one client can make the running quor-agent's connection front hold,
at the HTTP/2 level below gRPC: the message budget and its share per
client, calls that send their message slowly or never, floods (resets,
streams, header blocks, answers left unread or given no flow-control
window, PING, SETTINGS and empty frames), gRPC's call threads and each
client's share of them, connection slots, the log, and calls that end as
HTTP/2 says. Memory,
threads, handles and log bytes are read from /proc and from disk; floods
run with the agent's address space capped, and are bounded in size.

Each client is a loopback address of its own (127.0.0.0/8 all reaches the
agent on 127.0.0.1)."""
import collections
import gzip
import os
import re
import resource
import select
import socket
import struct
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as h2  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from agent_harness import ASAN_ENV, handles, log_bytes, peak_mb, reset_peak, rss_mb, wait_for  # noqa: E402,F401

STALL_MS = 3000
# Lines of one kind a client has logged in full every 10 s (RepeatedLog).
FULL_LINES = 5
CREATE = "/quor.grpcService.PipelineService/Create"
# The request field by which the gate names each call it hands to gRPC.
GATE_CALL_FIELD = "x-quor-gate-call"
# Another client's AgentStatus during a flood is answered, each call within
# the prober's 30 s socket time-out. How fast (under 1 s at the 99th
# percentile in a Release build) is a benchmark's goal, not this suite's:
# bench_agent_flood_probe runs these floods against the Release agent with
# QUOR_FLOOD_P99_S=1, which holds the 99th percentile to that many seconds.
PROBE_P99_S = float(os.environ["QUOR_FLOOD_P99_S"]) if os.environ.get("QUOR_FLOOD_P99_S") else None
# (The floods of refused requests reset in the same write and of streams
# nghttp2 resets are held to 0.1 s there.)


class Prober:
    """Another client (its own address, its own connection) calling
    AgentStatus every 20 ms while a test floods the agent: each call's time
    in seconds, and the calls that failed."""

    def __init__(self, agent, source="127.0.0.99"):
        self.port = agent.port
        self.source = source
        self.times = []
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        c = None
        while not self.stop.is_set():
            try:
                start = time.time()
                if c is None or c.closed:
                    c = h2.Connection(self.port, source=self.source, timeout=30)
                    # A call's frames go out at once (not held for the
                    # acknowledgement of the last segment): its time is the
                    # agent's.
                    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                reply = c.agent_status()
                took = time.time() - start
                if reply is None:
                    self.failures.append("no reply after %.1f s: %s" % (
                        time.time() - start, "%r" % (c.last_end,) if c.last_end else
                        "the connection closed or timed out (GOAWAY %r)" % (c.goaway,)))
                elif reply.status.code != pb.ResStatus.OK:
                    self.failures.append(repr(reply))
                else:
                    self.times.append(took)
            except OSError as err:
                self.failures.append(str(err))
                c = None
            self.stop.wait(0.02)
        if c:
            c.close()

    def finish(self):
        """Stops; the 99th percentile of the calls' times (and the median
        in `p50`)."""
        self.stop.set()
        self.thread.join(60)
        times = sorted(self.times)
        self.p50 = times[len(times) // 2] if times else float("nan")
        return times[min(len(times) - 1, int(len(times) * 0.99))] if times else None


class BudgetTest(unittest.TestCase):
    """The message budget (-max_message_mb 256 here) cannot be held: a
    compressed message is charged what it expands to, one client
    holds at most half of it, and a call whose message comes too slowly,
    or never, is refused after the stall time."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent("-max_message_mb", "256", "-connection_idle_ms", str(STALL_MS), env=ASAN_ENV)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def held_then_refused(self, connection, stream):
        fields, _ = connection.wait_end(stream)
        self.assertEqual(fields.get("grpc-status"), "8", fields)
        return fields.get("grpc-message", "")

    def test_compressed_messages_are_charged_what_they_expand_to(self):
        gz = ("grpc-encoding", "gzip")
        # 8 clients at once, each 20 gzip AgentStatus calls: each is charged
        # what it expands to (not the 257 MiB gRPC could expand it to) and
        # served.
        failures = []

        def calls(n):
            c = h2.Connection(self.agent.port, source="127.0.1.%d" % n)
            try:
                for _ in range(20):
                    stream = c.open(h2.AGENT_STATUS, gz)
                    body = gzip.compress(b"")
                    c.send(stream, h2.message(len(body), body, compressed=True), end=True)
                    fields, _ = c.wait_end(stream)
                    reply = c.data.get(stream, b"")
                    if fields.get("grpc-status") != "0" or len(reply) < 5:
                        failures.append(fields)
            finally:
                c.close()

        threads = [threading.Thread(target=calls, args=(n,)) for n in range(1, 9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        # One that expands past the 64 KiB AgentStatus takes is refused as it
        # expands, before gRPC holds it.
        bodies = {"gzip": gzip.compress(bytes(64 << 20)), "deflate": zlib.compress(bytes(64 << 20))}
        before = peak_mb(self.agent)
        c = h2.Connection(self.agent.port, source="127.0.1.20")
        try:
            for encoding, body in bodies.items():
                with self.subTest(encoding=encoding):
                    stream = c.open(h2.AGENT_STATUS, ("grpc-encoding", encoding))
                    c.send(stream, h2.message(len(body), body, compressed=True), end=True)
                    self.assertIn("The compressed request message to \"%s\" expands past the 65536 bytes"
                                  % h2.AGENT_STATUS, self.held_then_refused(c, stream))
            self.assertLess(peak_mb(self.agent) - before, 48)
            self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
        finally:
            c.close()

    def test_one_client_holds_at_most_its_share(self):
        a = h2.Connection(self.agent.port, source="127.0.2.1")
        a2 = h2.Connection(self.agent.port, source="127.0.2.1")
        b = h2.Connection(self.agent.port, source="127.0.2.2")
        try:
            # A holds 120 MiB of its 128; 20 more from A, on another
            # connection, are refused, while B's 100 MiB are taken.
            held = a.open(h2.IMAGE_INFER)
            a.send(held, h2.message(120 << 20, bytes(1024)))
            self.assertTrue(a.wait_read(held))
            more = a2.open(h2.IMAGE_INFER)
            a2.send(more, h2.message(20 << 20))
            self.assertIn("This client is sending 125829120 bytes of request messages; 20971520 more would pass its "
                          "share, 134217728 bytes (1/2 of -max_message_mb 256)", self.held_then_refused(a2, more))
            taken = b.open(h2.IMAGE_INFER)
            b.send(taken, h2.message(100 << 20, bytes(1024)))
            self.assertTrue(b.wait_read(taken))
            self.assertEqual(b.agent_status().status.code, pb.ResStatus.OK)
        finally:
            for c in (a, a2, b):
                c.close()

    def test_what_a_client_sends_on_a_call_grpc_has_ended_is_not_charged(self):
        # Ten AgentStatus calls whose client has not ended its side: each
        # handler answers its one request and ends the call. The gate then
        # resets each stream (NO_ERROR), and 3 MiB the client sends on each
        # all the same are not charged: the same client's message of 110 MiB
        # (of its 128) is taken. A connection that holds only such calls is
        # closed once it has had none for the stall time.
        c = h2.Connection(self.agent.port, source="127.0.2.7")
        try:
            streams = [c.open(h2.AGENT_STATUS) for _ in range(10)]
            for stream in streams:
                c.send(stream, h2.message(0))
            resets = lambda: {s for kind, _, s, payload in c.frames if kind == h2.RST_STREAM and s in streams and
                              struct.unpack(">I", payload)[0] == 0}
            self.assertTrue(read_until([c], lambda: len(resets()) == len(streams), 60),
                            "the calls gRPC ended were not reset once answered: %r" % (
                                [(s, c.ended.get(s)) for s in streams if s not in resets()],))
            for stream in streams:
                self.assertEqual(c.ended[stream][0].get("grpc-status"), "0", c.ended[stream])
            c.sock.settimeout(60)
            chunk = bytes(16384)
            for stream in streams:
                c.sock.sendall(b"".join(h2.frame(h2.DATA, 0, stream, (h2.message(3 << 20) + chunk)[:16384] if n == 0
                                                 else chunk) for n in range(3 << 6)))
            probe = c.open(h2.IMAGE_INFER)
            c.send(probe, h2.message(110 << 20, bytes(1024)))
            self.assertTrue(c.wait_read(probe) and c.wait_read(probe), "what the client sent on calls gRPC had "
                            "ended was charged: %r" % (c.ended.get(probe),))
            c.send_frame(h2.RST_STREAM, 0, probe, struct.pack(">I", 8))
            started = time.time()
            c.wait_goaway()
            self.assertTrue(c.closed)
            self.assertLess(time.time() - started, 30, "a connection that held only ended calls was not closed "
                            "after the stall time")
        finally:
            c.close()

    def test_progress_is_message_bytes_at_the_least_rate(self):
        # 16 bytes every 0.3 s, and an empty DATA frame every 0.1 s between:
        # frames keep coming, message bytes do not.
        c = h2.Connection(self.agent.port, source="127.0.2.3")
        try:
            stream = c.open(h2.IMAGE_INFER)
            c.send(stream, h2.message(100 << 20))
            started = time.time()
            c.sock.settimeout(0.1)
            n = 0
            while stream not in c.ended and time.time() - started < 30:
                c.send_frame(h2.DATA, 0, stream, bytes(16) if n % 3 == 0 else b"")
                n += 1
                try:
                    c.read()
                except OSError:
                    pass
            self.assertIn(stream, c.ended, "a trickle held its share for 30 s")
            self.assertLess(time.time() - started, 15)
            c.sock.settimeout(60)
            fields, _ = c.ended[stream]
            self.assertIn("arrived slower than 65536 bytes a second", fields.get("grpc-message"))
        finally:
            c.close()

    def test_a_call_whose_message_never_comes_is_refused(self):
        # A unary call sent as HEADERS only, with no deadline, beside an
        # image call that keeps the connection from being idle (an idle
        # one is closed, its held call refused with REFUSED_STREAM: see
        # ConnectionSlotsTest).
        c = h2.Connection(self.agent.port, source="127.0.2.4")
        try:
            image = c.open(h2.IMAGE_INFER)
            c.send(image, h2.message(0))
            stream = c.open(h2.PIPELINE_STATUS)
            started = time.time()
            message = self.held_then_refused(c, stream)
            self.assertIn("The call to \"%s\" sent no request message within" % h2.PIPELINE_STATUS, message)
            self.assertIn("(-connection_idle_ms %d)" % STALL_MS, message)
            self.assertLess(time.time() - started, 10)
        finally:
            c.close()

    def test_an_open_header_block_ends_its_connection_after_the_stall_time(self):
        # A header block left open, beside a message left stalled or alone
        # on its connection (which gRPC then holds no call of, and would end
        # as idle): the connection is told GOAWAY (ENHANCE_YOUR_CALM) naming
        # the open block, and its client's share comes back.
        for stalled in (True, False):
            with self.subTest(beside_a_stalled_message=stalled):
                c = h2.Connection(self.agent.port, source="127.0.2.5")
                again = None
                try:
                    if stalled:
                        stream = c.open(h2.IMAGE_INFER)
                        c.send(stream, h2.message(120 << 20, bytes(1024)))
                        self.assertTrue(c.wait_read(stream))
                    c.quiet = True  # its block open, a client may send nothing else
                    c.send_frame(h2.HEADERS, 0, c.next_stream, h2.request_block(h2.AGENT_STATUS))
                    started = time.time()
                    goaway = c.wait_goaway()
                    self.assertIsNotNone(goaway, "the connection was not told GOAWAY")
                    self.assertEqual(goaway[1], h2.ENHANCE_YOUR_CALM,
                                     "the client with a header block left open was told %r" % (goaway,))
                    self.assertIn(b"a header block was not whole within", goaway[2])
                    self.assertLess(time.time() - started, 15)
                    # The same client may send 120 MiB again (its share is 128).
                    again = h2.Connection(self.agent.port, source="127.0.2.5")
                    stream = again.open(h2.IMAGE_INFER)
                    again.send(stream, h2.message(120 << 20, bytes(16)))
                    self.assertTrue(again.wait_read(stream), again.ended)
                finally:
                    c.close()
                    if again:
                        again.close()


class FloodTest(unittest.TestCase):
    """Floods on one connection stay bounded: each ends with GOAWAY
    (ENHANCE_YOUR_CALM) or the connection closed, the agent's memory stays
    within a few hundred MB of its idle figure (its address space capped
    so that a fault cannot take the machine's), and another client is
    answered meanwhile."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent("-connection_idle_ms", str(STALL_MS), env=ASAN_ENV)
        cls.agent.cap_memory(2048)
        # Warm: gRPC's threads and arenas as a served client leaves them.
        for _ in range(20):
            c = h2.Connection(cls.agent.port, source="127.0.3.99")
            c.agent_status()
            c.close()
        cls.idle_mb = rss_mb(cls.agent)
        cls.idle_threads = cls.agent.threads()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def flood(self, source, send, unread=False, settings=(), goaway=True, tight=False):
        """Runs `send(connection)` from `source` (a connection with the
        client's `settings`) while a prober calls AgentStatus; checks memory,
        threads and the prober's answers, and that the agent ended the
        connection: told GOAWAY, whose (last stream, code, text) it returns,
        or with `unread` (the client reads nothing) closed once its client
        has taken nothing for the stall time; without `goaway`, the
        connection is the test's to judge in `send`, and is closed after.
        `send` closes any other connection it opens. The log grows by less
        than 5 MB. With `tight` (the work of an ordinary client), the
        benchmark holds the prober's 99th percentile to 0.1 s and its median
        to 0.02 s."""
        reset_peak(self.agent)
        logged = log_bytes(self.agent)
        prober = Prober(self.agent)
        c = h2.Connection(self.agent.port, source=source, settings=settings, timeout=60)
        ended = None
        closed = True
        try:
            try:
                send(c)
            except OSError:
                pass  # the agent closed the connection, or stopped reading it
            if unread:
                # Its handles go (the prober's connection holds three).
                closed = wait_for(lambda: handles(self.agent) <= self.base_handles + 3 + 2, 60)
            elif goaway:
                c.sock.settimeout(60)
                ended = c.wait_goaway()
        finally:
            c.close()
            p99 = prober.finish()
        self.assertTrue(closed, "the agent still holds a connection whose client reads nothing")
        self.assertTrue(wait_for(lambda: handles(self.agent) <= self.base_handles + 2, 60))
        self.assertLess(peak_mb(self.agent) - self.idle_mb, 300)
        # The calls a flood started end with it: the threads come back.
        self.assertTrue(wait_for(lambda: self.agent.threads() <= self.idle_threads + 16, 60), self.agent.threads())
        self.assertEqual(prober.failures, [])
        self.assertIsNotNone(p99)
        self.p99 = p99
        logged = log_bytes(self.agent) - logged
        sys.stderr.write("%s: another client's AgentStatus p99 %.3f s (p50 %.3f s) over %d calls; resident memory at "
                         "most %d MiB over idle; %d kB logged\n" % (
                             self.id().rsplit(".", 1)[-1], p99, prober.p50, len(prober.times),
                             peak_mb(self.agent) - self.idle_mb, logged // 1000))
        self.assertLess(logged, 5 << 20, "the flood made the agent log %d bytes" % logged)
        if PROBE_P99_S is not None:
            self.assertLess(p99, min(PROBE_P99_S, 0.1) if tight else PROBE_P99_S)
            if tight:
                self.assertLess(prober.p50, 0.02)
        if goaway and not unread:
            # What the agent logged of this client, should the end be another.
            said = "\n".join(line for line in self.agent.log_text().splitlines() if source in line)[-2000:]
            self.assertIsNotNone(ended, "the connection was not told GOAWAY: " + said)
            self.assertEqual(ended[1], h2.ENHANCE_YOUR_CALM, said)
        return ended

    def setUp(self):
        self.base_handles = handles(self.agent)

    def test_headers_and_resets(self):
        # HEADERS and RST_STREAM pairs, ImageInfer (which reach gRPC) and
        # AgentStatus calls in turn: 40,000 pairs, 1.2 MB.
        def send(c):
            chunk = b""
            for n in range(40000):
                stream = 1 + 2 * n
                path = h2.IMAGE_INFER if n % 2 else h2.AGENT_STATUS
                chunk += h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(path))
                chunk += h2.frame(h2.RST_STREAM, 0, stream, b"\0\0\0\x08")
                if len(chunk) > 65536:
                    c.sock.sendall(chunk)
                    chunk = b""
            c.sock.sendall(chunk)

        self.assertIn(b"reset streams", self.flood("127.0.3.1", send)[2])

    def reconnecting(self, source, chunk, seconds, at_once=1, half_close=False):
        """Connections from `source`, one after another for `seconds` (on
        `at_once` at a time), each sent `chunk` (its streams numbered from
        1), then with `half_close` its end, while a thread reads it to its
        end: the GOAWAY each was told (None: none)."""
        ended = []
        deadline = time.time() + seconds

        def one():
            while time.time() < deadline:
                conn = self.quiet_connection(self.agent.port, source)
                reader = threading.Thread(target=conn.wait_goaway)
                reader.start()
                try:
                    conn.sock.sendall(chunk)
                    if half_close:
                        conn.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                reader.join(60)
                ended.append(conn.goaway)
                conn.close()

        threads = [threading.Thread(target=one) for _ in range(at_once)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        return ended

    def test_refused_requests_reset_in_the_same_write(self):
        # Requests the gate refuses (their te field twice), each reset by its
        # client in the same write, 1,500 a connection, reconnecting after
        # each GOAWAY for 8 s: the refusals (their answers unsent) and the
        # connections ended are logged within their bound.
        chunk = b"".join(
            h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.AGENT_STATUS, ("te", "trailers"))) +
            h2.frame(h2.RST_STREAM, 0, 1 + 2 * n, b"\0\0\0\x08") for n in range(1500))
        ended = []
        self.flood("127.0.3.11", lambda c: ended.extend(self.reconnecting("127.0.3.11", chunk, 8)), goaway=False)
        if PROBE_P99_S is not None:
            self.assertLess(self.p99, min(PROBE_P99_S, 0.1))
        self.assertTrue(ended)
        for goaway in ended:
            self.assertIsNotNone(goaway, "a connection closed without GOAWAY")
            self.assertEqual(goaway[1], h2.ENHANCE_YOUR_CALM, goaway)
            self.assertIn(b"reset streams", goaway[2])

    def test_streams_nghttp2_resets_for_the_clients_faults(self):
        # AgentStatus calls whose message has begun (so the gate hands them
        # on), each then made to be reset by nghttp2 for the client's fault:
        # a stream window past 2^31-1 (FLOW_CONTROL_ERROR), trailers that do
        # not end the stream (PROTOCOL_ERROR); 3,000 a connection, on three
        # connections at a time, each reconnecting after its GOAWAY, for 5 s.
        # Each reset counts against the connection's bound and its client's:
        # every connection is told GOAWAY, those after the first few at their
        # first resets.
        faults = (
            ("a stream window past 2^31-1", lambda stream: h2.frame(h2.WINDOW_UPDATE, 0, stream,
                                                                      struct.pack(">I", 0x7FFFFFFF))),
            ("trailers that do not end the stream", lambda stream: h2.frame(
                h2.HEADERS, h2.END_HEADERS, stream, h2.literal("x-trailer", "t"))),
        )
        for n, (what, fault) in enumerate(faults):
            with self.subTest(fault=what):
                source = "127.0.3.%d" % (12 + n)
                chunk = b"".join(
                    h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * k, h2.request_block(h2.AGENT_STATUS)) +
                    h2.frame(h2.DATA, 0, 1 + 2 * k, h2.message(4, b"ab")) + fault(1 + 2 * k) for k in range(3000))
                ended = []
                self.flood(source, lambda c: ended.extend(self.reconnecting(source, chunk, 5, at_once=3)),
                           goaway=False)
                if PROBE_P99_S is not None:
                    self.assertLess(self.p99, min(PROBE_P99_S, 0.1))
                for goaway in ended:
                    self.assertIsNotNone(goaway, "a connection closed without GOAWAY")
                    self.assertEqual(goaway[1], h2.ENHANCE_YOUR_CALM, "the streams nghttp2 reset did not count as "
                                     "resets: a connection was told %r" % (goaway,))
                    self.assertIn(b"reset streams", goaway[2])
                self.assertGreater(len(ended), 1)
                self.assertIn(b"the connections of %s together reset streams" % source.encode(), ended[-1][2])

    def test_resets_over_connections_one_after_another(self):
        # HEADERS and RST_STREAM pairs, 500 a connection (half of what one
        # connection may reset at once), each connection ended by its client
        # after them, one after another for 6 s: no connection passes its
        # own bound, and the client's bound over all its connections ends
        # them once it has reset 1,000 streams.
        source = "127.0.3.14"
        chunk = b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.AGENT_STATUS)) +
                         h2.frame(h2.RST_STREAM, 0, 1 + 2 * n, b"\0\0\0\x08") for n in range(500))
        ended = []
        self.flood(source, lambda c: ended.extend(self.reconnecting(source, chunk, 6, half_close=True)),
                   goaway=False)
        together = b"the connections of %s together reset streams" % source.encode()
        told = [g for g in ended if g is not None]
        self.assertTrue([g for g in told if together in g[2]],
                        "no connection of a client that reset 500 streams on each of %d connections was ended for its "
                        "client's resets over all its connections: %r" % (len(ended), told[:3]))
        for goaway in told:
            self.assertEqual(goaway[1], h2.ENHANCE_YOUR_CALM, goaway)
            self.assertIn(together, goaway[2])

    def test_image_calls_sent_as_headers_only(self):
        # 40,000 ImageInfer calls, HEADERS only: past the 100 streams at
        # once each is refused (REFUSED_STREAM), then the connection ends.
        def send(c):
            chunk = b""
            for n in range(40000):
                chunk += h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.IMAGE_INFER))
                if len(chunk) > 65536:
                    c.sock.sendall(chunk)
                    chunk = b""
            c.sock.sendall(chunk)

        self.assertIn(b"opened them past its 100 at once", self.flood("127.0.3.2", send)[2])

    def test_a_client_with_tight_deadlines(self):
        # A grpcio client makes 400 ImageInfer calls of 100 images each,
        # strictly one after another, each with a 1 ms deadline: each is cut
        # at its deadline, mostly before a handler runs. Each counts no more
        # once cut: none is refused for the client's share of the call
        # threads, and its plain AgentStatus calls after (one at a time, a
        # deadline of 5 s) are all served.
        req = pb.InferenceReq(id=h.AGENT_ID + "-1")
        for n in range(100):
            img = req.infer_data.images.images.add(id=n, format=pb.RGBA, size=64 * 64 * 4)
            img.resolution.width = img.resolution.height = 64
            img.buf.bBuf.value = bytes(64 * 64 * 4)
        codes = collections.Counter()
        refused = []
        statuses = collections.Counter()

        def send(c):
            with grpc.insecure_channel(self.agent.target) as channel:
                infer = rpc.InferServiceStub(channel)
                for _ in range(400):
                    try:
                        for _ in infer.ImageInfer(iter([req]), timeout=0.001):
                            pass
                        codes["OK"] += 1
                    except grpc.RpcError as err:
                        codes[err.code().name] += 1
                        if err.code() == grpc.StatusCode.RESOURCE_EXHAUSTED:
                            refused.append(err.details())
                status = rpc.AgentServiceStub(channel)
                for _ in range(50):
                    try:
                        statuses[pb.ResStatus.Code.Name(status.AgentStatus(pb.AgentStatusReq(), timeout=5)
                                                        .status.code)] += 1
                    except grpc.RpcError as err:
                        statuses[err.code().name] += 1
                        refused.append(err.details())
            sys.stderr.write("test_a_client_with_tight_deadlines: its 400 calls ended %s; its 50 AgentStatus calls "
                             "after: %s\n" % (dict(codes), dict(statuses)))
            self.assertEqual(refused[:3], [], "a client whose calls were cut at their deadlines was refused as if "
                             "they were in progress (calls %s, AgentStatus %s)" % (dict(codes), dict(statuses)))
            self.assertEqual(statuses, {"OK": 50})

        self.flood("127.0.3.40", send, goaway=False, tight=True)

    def test_long_calls_held_by_one_client(self):
        # One client holds 120 ImageInfer calls open on two connections,
        # sending on each a request without images (refused, and the call
        # goes on) well within the stall time: it holds its share of the
        # long calls, and another client's own long calls are served.
        reset_peak(self.agent)
        prober = Prober(self.agent)
        stop = threading.Event()
        ended = []
        request = pb.InferenceReq(id=h.AGENT_ID + "-1")

        def requests():
            while not stop.is_set():
                yield request
                stop.wait(STALL_MS / 3000)

        def held_call(channel):
            try:
                for _ in rpc.InferServiceStub(channel).ImageInfer(requests(), timeout=120):
                    pass
                ended.append("OK")
            except grpc.RpcError as err:
                ended.append(err.details())

        channels = [grpc.insecure_channel(self.agent.target, options=[("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(2)]
        calls = [threading.Thread(target=held_call, args=(channels[i % 2],)) for i in range(120)]
        try:
            for t in calls:
                t.start()
            self.assertTrue(wait_for(lambda: len(ended) >= 120 - 56, 60), ended)
            # Another client's long call reaches its handler.
            c = h2.Connection(self.agent.port, source="127.0.3.20", timeout=60)
            try:
                stream = c.open(h2.IMAGE_INFER)
                payload = request.SerializeToString()
                c.send(stream, h2.message(len(payload)) + payload, end=True)
                fields, _ = c.wait_end(stream)
            finally:
                c.close()
            self.assertEqual(fields.get("grpc-status"), "0", fields)
            answer = pb.InferenceRes.FromString(c.data[stream][5:])
            self.assertEqual(answer.status.code, pb.ResStatus.INVALID_REQ, answer)
            # The flood holds its share while the prober calls 100 times.
            self.assertTrue(wait_for(lambda: len(prober.times) >= 100, 60), prober.failures)
            self.assertEqual(len(ended), 120 - 56, ended)
        finally:
            stop.set()
            for t in calls:
                t.join(120)
            for ch in channels:
                ch.close()
            p99 = prober.finish()
        self.assertLess(peak_mb(self.agent) - self.idle_mb, 300)
        self.assertTrue(wait_for(lambda: self.agent.threads() <= self.idle_threads + 16, 60), self.agent.threads())
        self.assertEqual(prober.failures, [])
        self.assertIsNotNone(p99)
        sys.stderr.write("%s: another client's AgentStatus p99 %.3f s over %d calls\n" %
                         (self.id().rsplit(".", 1)[-1], p99, len(prober.times)))
        if PROBE_P99_S is not None:
            self.assertLess(p99, PROBE_P99_S)

    def test_a_header_block_without_end(self):
        # CONTINUATION frames of 16 KiB after a HEADERS, up to 64 MiB.
        def send(c):
            c.send_frame(h2.HEADERS, 0, 1, h2.request_block(h2.AGENT_STATUS))
            piece = h2.frame(h2.CONTINUATION, 0, 1, b"\x40\x01a\x01b" * 3276)
            for _ in range(4096):
                c.sock.sendall(piece)

        self.assertIn(b"a header block passed 16384 bytes", self.flood("127.0.3.3", send)[2])

    @staticmethod
    def quiet_connection(port, source, settings=()):
        """A connection that has acknowledged the agent's SETTINGS and then
        answers nothing of its own, so that one thread may read it while
        another floods it."""
        c = h2.Connection(port, source=source, settings=settings, timeout=60)
        while not any(kind == h2.SETTINGS and not flags & h2.ACK for kind, flags, _, _ in c.frames) and c.read():
            pass
        c.quiet = True
        return c

    def test_calls_whose_answers_get_no_window(self):
        # Two connections of one address that open no flow-control window
        # for answers (SETTINGS_INITIAL_WINDOW_SIZE 0), 32 AgentStatus calls
        # each (64 in all, the most one client may have at once), everything
        # read: the answers leave gRPC (its threads serve others) and wait in
        # the gate; each stream is reset (RST_STREAM ENHANCE_YOUR_CALM) once
        # its client has opened no window for it for the stall time, and the
        # connections serve on.
        source = "127.0.3.6"
        took = []

        def calls(c):
            chunk = b""
            for n in range(32):
                stream = 1 + 2 * n
                chunk += h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS))
                chunk += h2.frame(h2.DATA, h2.END_STREAM, stream, h2.message(0))
            c.sock.sendall(chunk)
            c.next_stream = 65

        def send(c):
            other = h2.Connection(self.agent.port, source=source, settings=[(4, 0)], timeout=60)
            try:
                calls(c)
                calls(other)
                started = time.time()
                for conn in (c, other):
                    for n in range(32):
                        ended = conn.wait_end(1 + 2 * n)
                        self.assertIsNotNone(ended, "the connection closed")
                        self.assertEqual(ended[1], h2.ENHANCE_YOUR_CALM, ended)
                took.append(time.time() - started)
                # Each connection serves on, for a client that opens windows.
                for conn in (c, other):
                    conn.send_frame(h2.SETTINGS, 0, 0, struct.pack(">HI", 4, 65535))
                    reply = conn.agent_status()
                    self.assertIsNotNone(reply, conn.last_end)
                    self.assertEqual(reply.status.code, pb.ResStatus.OK)
            finally:
                other.close()

        self.flood(source, send, settings=[(4, 0)], goaway=False)
        self.assertGreaterEqual(took[0], STALL_MS / 1000 - 0.5)
        self.assertLess(took[0], STALL_MS / 1000 + 5)
        self.assertIn("(RST_STREAM ENHANCE_YOUR_CALM): its client opened no flow-control window for the",
                      self.agent.log_text())

    def test_pings(self):
        # 16 connections of one address, each sending PINGs as fast as it
        # can for up to 3 s while reading the acknowledgements: each is told
        # GOAWAY, the agent's memory stays put.
        source = "127.0.3.7"
        goaways = []

        def send(c):
            conns = [c] + [self.quiet_connection(self.agent.port, source) for _ in range(15)]
            while not any(kind == h2.SETTINGS and not flags & h2.ACK for kind, flags, _, _ in c.frames) and c.read():
                pass
            c.quiet = True

            def one(conn):
                reader = threading.Thread(target=conn.wait_goaway)
                reader.start()
                pings = h2.frame(h2.PING, 0, 0, b"floodflo") * 2048
                deadline = time.time() + 3
                try:
                    while time.time() < deadline and reader.is_alive():
                        conn.sock.sendall(pings)
                except OSError:
                    pass
                reader.join(60)
                goaways.append(conn.goaway)

            threads = [threading.Thread(target=one, args=(conn,)) for conn in conns]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            for conn in conns[1:]:
                conn.close()

        self.assertIn(b"PING frames faster than", self.flood(source, send)[2])
        self.assertEqual(len(goaways), 16)
        for goaway in goaways:
            self.assertIsNotNone(goaway)
            self.assertEqual(goaway[1], h2.ENHANCE_YOUR_CALM)
            self.assertIn(b"PING frames faster than", goaway[2])

    def test_compressed_messages_that_expand_past_their_bound(self):
        # Create calls whose gzip messages of 5 KB expand to 5 MiB (past the
        # 4 MiB the method takes), in batches of 50, on three connections
        # of one address at a time for 15 s, each connection ended making way
        # for a new one: the gate expands them no further than its client's
        # share of that work allows, each is refused, the refusals count as
        # refused streams, and each connection is told GOAWAY once they pass
        # their rate.
        source = "127.0.3.10"
        body = gzip.compress(bytes(5 << 20))
        batch = b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n,
                                  h2.request_block(CREATE, ("grpc-encoding", "gzip"))) +
                         h2.frame(h2.DATA, h2.END_STREAM, 1 + 2 * n, h2.message(len(body), body, True))
                         for n in range(50))
        ended = []  # the GOAWAY of each connection the flood had to leave
        # The flood goes on until three connections were ended (a few
        # seconds), or for a minute and a half on a machine too busy for it.
        deadline = time.time() + 90

        def flooding():
            return time.time() < deadline and len(ended) < 3

        def streams_from(first):
            # The batch, renumbered from stream `first` on.
            out, at, stream = bytearray(batch), 0, first
            while at < len(out):
                length = int.from_bytes(out[at:at + 3], "big")
                out[at + 5:at + 9] = struct.pack(">I", stream)
                if out[at + 3] == h2.DATA:
                    stream += 2
                at += 9 + length
            return bytes(out)

        def one(conn):
            while flooding():
                conn = conn or self.quiet_connection(self.agent.port, source)
                reader = threading.Thread(target=conn.wait_goaway)
                reader.start()
                stream = 1
                try:
                    while flooding() and reader.is_alive():
                        conn.sock.sendall(streams_from(stream))
                        stream += 100
                except OSError:
                    pass
                # Once the flood is over, a connection still open is not waited on.
                reader.join(60 if flooding() else 5)
                if conn.closed and time.time() < deadline:
                    ended.append(conn.goaway)
                conn.close()
                conn = None

        def send(c):
            while not any(kind == h2.SETTINGS and not flags & h2.ACK for kind, flags, _, _ in c.frames) and c.read():
                pass
            c.quiet = True
            threads = [threading.Thread(target=one, args=(conn,)) for conn in (c, None, None)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)

        self.flood(source, send, goaway=False)
        # (On a slow machine gRPC may close a connection first, as idle: none
        # of its calls reached gRPC.)
        self.assertTrue(ended)
        for goaway in ended:
            self.assertIsNotNone(goaway, "a connection closed without GOAWAY")
        calmed = [goaway for goaway in ended if goaway[1] == h2.ENHANCE_YOUR_CALM]
        self.assertTrue(calmed, ended)
        for goaway in calmed:
            self.assertIn(b"reset streams", goaway[2])
        self.assertIn("The compressed request message to \"%s\" expands past" % CREATE, self.agent.log_text())

    def test_settings(self):
        # 20,000 SETTINGS frames, each of which gRPC would acknowledge.
        def send(c):
            while not any(kind == h2.SETTINGS and not flags & h2.ACK for kind, flags, _, _ in c.frames) and c.read():
                pass
            c.quiet = True
            c.sock.sendall(h2.frame(h2.SETTINGS, 0, 0, struct.pack(">HI", 4, 65535)) * 20000)

        self.assertIn(b"SETTINGS or GOAWAY frames faster than", self.flood("127.0.3.8", send)[2])

    def test_empty_data_frames(self):
        # An image call, then 100,000 DATA frames that carry nothing.
        def send(c):
            stream = c.open(h2.IMAGE_INFER)
            c.send(stream, h2.message(0))
            empty = h2.frame(h2.DATA, 0, stream, b"") * 10000
            for _ in range(10):
                c.sock.sendall(empty)

        self.assertIn(b"frames in a row that carry nothing", self.flood("127.0.3.9", send)[2])

    def unread(self, source, call):
        """`call(stream)` (the frames of one call) sent over and over, the
        answers never read: the agent stops reading the requests, and closes
        the connection once its client has taken nothing for the stall time."""
        def send(c):
            c.sock.settimeout(2)  # the agent stops reading: the sender then blocks
            chunk = b""
            for n in range(100000):
                chunk += call(1 + 2 * n)
                if len(chunk) > 65536:
                    c.sock.sendall(chunk)
                    chunk = b""

        self.flood(source, send, unread=True)

    def test_answers_left_unread(self):
        self.unread("127.0.3.4", lambda stream: h2.frame(
            h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS)) + h2.frame(
            h2.DATA, h2.END_STREAM, stream, h2.message(0)))

    def test_refusals_left_unread(self):
        # Calls the gate refuses itself (5 MiB to AgentStatus).
        self.unread("127.0.3.5", lambda stream: h2.frame(
            h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS)) + h2.frame(
            h2.DATA, h2.END_STREAM, stream, h2.message(5 << 20)))


def read_until(connections, done, timeout=60):
    """Reads `connections` until `done()` or the time-out, each frame as it
    comes from whichever connection it comes on; whether `done()` came. (A
    connection with nothing to read is not waited on while another has
    frames: reading them in turn, one frame each, waited 0.2 s on an idle
    one for every frame of a busy one.)"""
    deadline = time.time() + timeout
    for c in connections:
        c.sock.settimeout(0.2)
    live = [c for c in connections if c.sock.fileno() >= 0]
    while not done() and time.time() < deadline:
        ready = [c for c in live if has_frame(c)]
        if not ready and live:
            readable = select.select([c.sock for c in live], [], [], 0.2)[0]
            ready = [c for c in live if c.sock in readable]
        elif not live:
            time.sleep(0.2)
        for c in ready:
            if not c.read() and at_end(c):
                live.remove(c)
    return done()


def has_frame(c):
    """Whether `c` holds a whole frame it has received and not yet read."""
    return len(c.pending) >= 9 and len(c.pending) >= 9 + int.from_bytes(c.pending[:3], "big")


def at_end(c):
    """Whether the agent has closed `c` (or `c` is closed): no more to read."""
    try:
        return c.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class CallThreadsTest(unittest.TestCase):
    """gRPC's call threads (128): one client holds at most half of them on
    all its connections, and a client that closes its connection gives its
    threads back at once, whatever waits for it. The stall time is long
    here, so that it is not what frees them."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent("-connection_idle_ms", "60000", env=ASAN_ENV)
        cls.agent.cap_memory(2048)
        h2.settle(cls.agent.port, "127.0.8.99")
        cls.idle_threads = cls.agent.threads()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def threads_back(self):
        return wait_for(lambda: self.agent.threads() <= self.idle_threads + 16, 60)

    @staticmethod
    def refused_request():
        """An ImageInfer request message that carries no images: it is
        answered with its refusal, and the call goes on for the client's
        next requests."""
        body = pb.InferenceReq(id=h.AGENT_ID + "-12345").SerializeToString()
        return h2.message(len(body), body)

    def test_one_client_holds_at_most_half_of_the_call_threads(self):
        # Two connections of one address, 50 ImageInfer calls each, HEADERS
        # only: each call reaches gRPC at once, and its handler holds its
        # thread while it waits for a request.
        a = h2.Connection(self.agent.port, source="127.0.8.1")
        a2 = h2.Connection(self.agent.port, source="127.0.8.1")
        b = None
        try:
            for c in (a, a2):
                c.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.IMAGE_INFER))
                                        for n in range(50)))
            # 64 calls reach gRPC, the rest are refused by the gate; of those
            # in gRPC, the 56 a client may run as long calls are held and
            # the others refused by their handler, which frees their threads
            # at once. Which refusal a call gets depends on when its HEADERS
            # are read against when gRPC refuses, so either may come; 56 are
            # held in the end, and no thread more than 64 calls need.
            refused = lambda: [f for c in (a, a2) for f, _ in c.ended.values() if f.get("grpc-status") == "8"]
            self.assertTrue(read_until([a, a2], lambda: len(refused()) >= 44, 60), len(refused()))
            self.assertEqual(len(refused()), 44)
            shares = ("This client has 64 calls in progress, its most (its share of the agent's 128 call threads)",
                      "This client runs 56 long calls (Create, StreamInfer, ImageInfer, DoBenchmark) at once")
            for fields in refused():
                self.assertTrue(any(share in fields.get("grpc-message", "") for share in shares), fields)
            # Each call in gRPC runs on a thread of its own, and gRPC keeps
            # spare threads of its own beside them.
            self.assertLessEqual(self.agent.threads(), self.idle_threads + 2 * 64 + 8)
            # Another client is served meanwhile, and may make long calls:
            # its request is answered on a call that goes on.
            b = h2.Connection(self.agent.port, source="127.0.8.2")
            self.assertEqual(b.agent_status().status.code, pb.ResStatus.OK)
            image = b.open(h2.IMAGE_INFER)
            b.send(image, self.refused_request())
            self.assertTrue(read_until([b], lambda: len(b.data.get(image, b"")) > 5, 30), b.frames[-3:])
            self.assertNotIn(image, b.ended)
        finally:
            for c in (a, a2, b):
                if c:
                    c.close()
        self.assertTrue(self.threads_back(), self.agent.threads())

    def test_calls_a_client_resets_count_until_their_handlers_end(self):
        # 20 ImageInfer calls whose handlers run (each has answered a
        # request), then reset by the client: they count against its share
        # of the call threads until their handlers have ended, and then no
        # more, so that all 64 calls of the share reach gRPC again.
        before = self.agent.threads()
        c = h2.Connection(self.agent.port, source="127.0.8.4")
        probe = None
        try:
            streams = [c.open(h2.IMAGE_INFER) for _ in range(20)]
            for stream in streams:
                c.send(stream, self.refused_request())
            self.assertTrue(read_until([c], lambda: all(len(c.data.get(s, b"")) > 5 for s in streams), 60))
            c.sock.sendall(b"".join(h2.frame(h2.RST_STREAM, 0, s, b"\0\0\0\x08") for s in streams))
            self.assertTrue(wait_for(lambda: self.agent.threads() <= before + 4, 30), self.agent.threads())
            probe = h2.Connection(self.agent.port, source="127.0.8.4")
            probe.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n,
                                                 h2.request_block(h2.IMAGE_INFER)) for n in range(64)))
            # 56 are held as long calls; the other 8 are refused as such,
            # none for the share of the call threads.
            refused = lambda: [f for f, _ in probe.ended.values() if f.get("grpc-status") == "8"]
            self.assertTrue(read_until([probe], lambda: len(refused()) >= 8, 60), len(refused()))
            for fields in refused():
                self.assertIn("This client runs 56 long calls", fields.get("grpc-message", ""), fields)
        finally:
            for connection in (c, probe):
                if connection:
                    connection.close()
        self.assertTrue(self.threads_back(), self.agent.threads())

    def test_calls_cut_before_a_handler_runs_count_no_more(self):
        # A client with tight deadlines: 64 AgentStatus calls, each cut
        # (reset, as grpcio does at its deadline) while gRPC waits for the
        # rest of its message, before any handler has run. No thread holds
        # them: the client's next call is served at once, on the same
        # connection and on a new one.
        c = h2.Connection(self.agent.port, source="127.0.8.5")
        fresh = None
        try:
            streams = list(range(1, 1 + 2 * 64, 2))
            c.next_stream = streams[-1] + 2
            c.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, s, h2.request_block(h2.AGENT_STATUS)) +
                                    h2.frame(h2.DATA, 0, s, h2.message(10, b"\x0a")) for s in streams))
            # Once the gate has read them, it has handed them to gRPC.
            self.assertTrue(c.wait_read(streams[-1]), c.ended.get(streams[-1]))
            self.assertEqual([s for s in streams if s in c.ended], [])
            c.sock.sendall(b"".join(h2.frame(h2.RST_STREAM, 0, s, struct.pack(">I", 8)) for s in streams))
            for connection in (c, None):
                if connection is None:
                    fresh = connection = h2.Connection(self.agent.port, source="127.0.8.5")
                reply = connection.agent_status()
                self.assertIsNotNone(reply, "a client whose calls were all cut before their handlers ran was "
                                     "refused as if they were in progress: %r" % (connection.last_end,))
                self.assertEqual(reply.status.code, pb.ResStatus.OK)
        finally:
            for connection in (c, fresh):
                if connection:
                    connection.close()

    def test_a_clients_short_calls_find_its_share_beside_its_long_calls(self):
        # 64 ImageInfer calls (HEADERS only: each reaches gRPC at once and
        # its handler waits for a request) and, in the same write, an
        # AgentStatus call: the client's long calls take at most 56 of its
        # 64, so the short call is served, and the 8 long calls past them
        # are refused as such.
        c = h2.Connection(self.agent.port, source="127.0.8.6")
        try:
            status = 1 + 2 * 64
            c.next_stream = status + 2
            c.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.IMAGE_INFER))
                                    for n in range(64)) +
                           h2.frame(h2.HEADERS, h2.END_HEADERS, status, h2.request_block(h2.AGENT_STATUS)) +
                           h2.frame(h2.DATA, h2.END_STREAM, status, h2.message(0)))
            self.assertTrue(read_until([c], lambda: status in c.ended, 60))
            fields = c.ended[status][0]
            self.assertEqual(fields.get("grpc-status"), "0", "the client's AgentStatus was refused beside its long "
                             "calls: %r" % (fields,))
            refused = lambda: [f for f, _ in c.ended.values() if f.get("grpc-status") == "8"]
            self.assertTrue(read_until([c], lambda: len(refused()) >= 8, 60), len(refused()))
            for fields in refused():
                self.assertIn("This client runs 56 long calls", fields.get("grpc-message", ""), fields)
        finally:
            c.close()
        self.assertTrue(self.threads_back(), self.agent.threads())

    def test_calls_whose_answers_get_no_window_hold_no_thread_once_their_client_has_gone(self):
        # A client that opens no window for answers makes 40 AgentStatus
        # calls, reads all it is sent, then closes its socket (a FIN).
        c = h2.Connection(self.agent.port, source="127.0.8.3", settings=[(4, 0)])
        try:
            c.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.AGENT_STATUS)) +
                                    h2.frame(h2.DATA, h2.END_STREAM, 1 + 2 * n, h2.message(0)) for n in range(40)))
            self.assertTrue(read_until([c], lambda: all(c.headers.get(1 + 2 * n) for n in range(40)), 60))
            while select.select([c.sock], [], [], 0)[0] and c.read():
                pass
        finally:
            c.close()
        closed = time.time()
        self.assertTrue(wait_for(lambda: self.agent.threads() <= self.idle_threads + 16, 30), self.agent.threads())
        self.assertLess(time.time() - closed, 10)


class HeldVerifications:
    """The verify answers of an AuthService for the tokens in `tokens`
    wait until release(): each call presenting one of them holds its
    handler, and so one of gRPC's call threads, as a slow unary call does.
    `entered` counts those verifications as they start."""

    def __init__(self):
        self.tokens = set()
        self.entered = 0
        self.open = threading.Event()
        self.lock = threading.Lock()

    def hold(self, *tokens):
        with self.lock:
            self.tokens = set(tokens)
            self.entered = 0
        self.open.clear()

    def release(self):
        self.open.set()

    def verify(self, service, request):
        token = (request.json or {}).get("token")
        with self.lock:
            held = token in self.tokens
            self.entered += held
        if held:
            # Well within the agent's 30 s for an exchange with the service.
            self.open.wait(20)
        return service.check(request)


class HeldHandlersTest(unittest.TestCase):
    """Calls held in their handlers (the auth service keeps their tokens'
    verification waiting): one client has at most its share of gRPC's call
    threads on all its connections, whatever tokens the agent issued it; a
    call it resets counts on, and what it was charged stays charged (of its
    4 MiB of -max_message_mb 8 here), until its handler has ended, whatever
    another call says it is; another client is served meanwhile."""

    SHARE = 64
    SHARE_REASON = "This client has 64 calls in progress, its most (its share of the agent's 128 call threads)"
    HELD = "tok-held"
    SERVED = "tok-served"

    @classmethod
    def setUpClass(cls):
        cls.held = HeldVerifications()
        cls.auth = h.AuthService(verify=lambda request: cls.held.verify(cls.auth, request))
        cls.auth.issued += [cls.HELD, cls.SERVED]
        try:
            cls.agent = h.Agent("-auth", "-auth_url", cls.auth.url, "-connection_idle_ms", "60000",
                                "-max_message_mb", "8", env=ASAN_ENV)
        except BaseException:
            cls.auth.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.held.release()
        cls.agent.close()
        cls.auth.close()

    def setUp(self):
        # Found valid once, before any test holds it: from now on a client
        # of its own wherever the agent counts one.
        self.served("127.0.10.9", self.HELD)

    def tearDown(self):
        self.held.release()

    @staticmethod
    def status_calls(c, token, count):
        """`count` AgentStatus calls on `c`, with `token` if any, in one
        write: their streams."""
        extra = [(h.SESSION_HEADER, token)] if token else []
        streams = list(range(c.next_stream, c.next_stream + 2 * count, 2))
        c.next_stream += 2 * count
        c.sock.sendall(b"".join(h2.frame(h2.HEADERS, h2.END_HEADERS, s, h2.request_block(h2.AGENT_STATUS, *extra)) +
                                h2.frame(h2.DATA, h2.END_STREAM, s, h2.message(0)) for s in streams))
        return streams

    def status_call(self, source, token=None):
        """One AgentStatus call from `source` on a connection of its own:
        what ended it (None: the connection closed first) and the token the
        agent sent back with it (one it issued, when `token` is None)."""
        c = h2.Connection(self.agent.port, source=source, timeout=30)
        try:
            stream = self.status_calls(c, token, 1)[0]
            return c.wait_end(stream), c.fields(stream).get(h.SESSION_HEADER)
        finally:
            c.close()

    def served(self, source, token=None):
        ended, sent = self.status_call(source, token)
        self.assertEqual(ended and ended[0].get("grpc-status"), "0", ended)
        return sent

    @staticmethod
    def refused(calls):
        """The header fields of the refusals among `calls`, (connection,
        stream) pairs."""
        return [c.ended[s][0] for c, s in calls if s in c.ended and c.ended[s][0].get("grpc-status") == "8"]

    def settle(self, calls, before=0):
        """Reads until each of `calls` is refused or held in its handler:
        (calls held, refusals) then."""
        connections = list({c: None for c, _ in calls})
        read_until(connections, lambda: len(self.refused(calls)) + self.held.entered - before >= len(calls), 60)
        return self.held.entered - before, self.refused(calls)

    def test_one_client_holds_at_most_its_share_of_the_call_threads(self):
        # Two connections, 50 held calls each. One client is one address
        # with one token, or with tokens the agent issued it (for the
        # asking: they buy no share of their own); a token the auth service
        # knows and the agent did not issue is a client of its own.
        issued = [self.served("127.0.10.9") for _ in range(2)]
        self.assertTrue(all(t and t.startswith("tok-") for t in issued), issued)
        principals = ["tok-principal-1", "tok-principal-2"]
        self.auth.issued.extend(principals)
        for token in principals:
            self.served("127.0.10.9", token)
        cases = [("one token", "127.0.10.1", [self.HELD] * 2, self.SHARE,
                  "one client held %d of gRPC's call threads at once, past its share of 64"),
                 ("tokens the agent issued", "127.0.10.2", issued, self.SHARE,
                  "tokens the agent issued were counted as clients of their own: one address held %d call threads "
                  "at once, past its share of 64"),
                 ("tokens of principals", "127.0.10.3", principals, 100,
                  "two principals' tokens from one address held %d call threads at once: each is a client of its "
                  "own, with a share of 64")]
        for name, source, tokens, admitted, fault in cases:
            with self.subTest(name):
                self.held.hold(*tokens)
                connections = [h2.Connection(self.agent.port, source=source) for _ in tokens]
                calls = []
                try:
                    calls = [(c, s) for c, token in zip(connections, tokens) for s in self.status_calls(c, token, 50)]
                    held, refused = self.settle(calls)
                    self.assertEqual(held, admitted, fault % held)
                    self.assertEqual(len(refused), 100 - admitted)
                    for fields in refused:
                        self.assertIn(self.SHARE_REASON, fields.get("grpc-message", ""), fields)
                    # Another client finds a thread meanwhile.
                    self.served("127.0.10.8", self.SERVED)
                finally:
                    # Every call ends (the held ones answered), so that the
                    # next case finds every thread free.
                    self.held.release()
                    ended = read_until(connections, lambda: all(s in c.ended for c, s in calls), 60)
                    for c in connections:
                        c.close()
                self.assertTrue(ended, "the held calls were not answered once released")

    def test_calls_a_client_resets_count_until_their_handlers_end(self):
        # The client's whole share held, then reset: its handlers still
        # run, so the calls it sends next, in the same write, are refused
        # until those handlers have ended.
        self.held.hold(self.HELD)
        c = h2.Connection(self.agent.port, source="127.0.10.4")
        try:
            first = self.status_calls(c, self.HELD, self.SHARE)
            self.assertEqual(self.settle([(c, s) for s in first]), (self.SHARE, []))
            c.sock.sendall(b"".join(h2.frame(h2.RST_STREAM, 0, s, b"\0\0\0\x08") for s in first))
            second = [(c, s) for s in self.status_calls(c, self.HELD, self.SHARE)]
            held, refused = self.settle(second, before=self.SHARE)
            self.assertEqual(held, 0, "%d calls reached their handlers while the %d the client had reset still ran "
                             "in theirs: a reset call gave its share of the call threads back before its handler "
                             "ended" % (held, self.SHARE))
            self.assertEqual(len(refused), self.SHARE)
            for fields in refused:
                self.assertIn(self.SHARE_REASON, fields.get("grpc-message", ""), fields)
            self.served("127.0.10.8", self.SERVED)
            # Once those handlers have ended, the share is the client's again.
            self.held.release()
            self.assertTrue(wait_for(lambda: (self.status_call("127.0.10.4", self.HELD)[0] or [{}])[0].get(
                "grpc-status") == "0", 30), "the client's share did not come back once its handlers had ended")
        finally:
            self.held.release()
            c.close()


    def test_a_call_that_names_another_calls_token_releases_nothing_of_it(self):
        # A Create of 3 MiB, held in its handler (its token's verification
        # waits), is reset by its client: it stays charged until its handler
        # ends. Calls of another client each name a call by the gate's own
        # field for it (tokens 1 to 600, the gate's are numbers from 1): the
        # gate drops that field, so that their handlers' ends release
        # nothing of the Create; the Create's client may not send 2 MiB more
        # until its handler has ended.
        create = pb.PipelineCreateReq(pipeline=pb.Pipeline(name="x" * (3 << 20))).SerializeToString()
        self.held.hold(self.HELD)
        c = h2.Connection(self.agent.port, source="127.0.10.5")
        forger = h2.Connection(self.agent.port, source="127.0.10.6")
        try:
            stream = c.open(CREATE, (h.SESSION_HEADER, self.HELD))
            c.send(stream, h2.message(len(create)) + create, end=True)
            self.assertTrue(read_until([c], lambda: self.held.entered >= 1, 60), "the Create's handler never ran")
            c.send_frame(h2.RST_STREAM, 0, stream, struct.pack(">I", 8))
            for first in range(1, 601, 50):
                streams = []
                for token in range(first, first + 50):
                    s = forger.next_stream
                    forger.next_stream += 2
                    forger.sock.sendall(h2.frame(h2.HEADERS, h2.END_HEADERS, s, h2.request_block(
                        h2.AGENT_STATUS, (h.SESSION_HEADER, self.SERVED),
                        (GATE_CALL_FIELD, str(token)))) + h2.frame(h2.DATA, h2.END_STREAM, s, h2.message(0)))
                    streams.append(s)
                self.assertTrue(read_until([forger], lambda: all(s in forger.ended for s in streams), 60))
            # The Create's charge stands: 2 MiB more from its client would
            # pass its share.
            probe = c.open(CREATE, (h.SESSION_HEADER, self.HELD))
            c.send(probe, h2.message(2 << 20))
            self.assertFalse(c.wait_read(probe) and c.wait_read(probe), "calls naming another call by the gate's field "
                             "released what it was charged: its client could send 2 MiB more")
            self.assertIn("more would pass its share", c.ended[probe][0].get("grpc-message", ""), c.ended[probe])
            c.send_frame(h2.RST_STREAM, 0, probe, struct.pack(">I", 8))
            # Once its handler has ended, the charge is back.
            self.held.release()

            def taken():
                again = c.open(CREATE, (h.SESSION_HEADER, self.HELD))
                c.send(again, h2.message(2 << 20, b"\x0a"))
                # (A refusal may follow the PING's acknowledgement, which
                # overtakes it: the next one's comes after it.)
                ok = c.wait_read(again) and c.wait_read(again)
                c.send_frame(h2.RST_STREAM, 0, again, struct.pack(">I", 8))
                return ok

            self.assertTrue(wait_for(taken, 30), "the Create's charge did not come back once its handler had ended")
        finally:
            self.held.release()
            c.close()
            forger.close()


class BackPressureTest(unittest.TestCase):
    """Large answers (eight of 1 MiB on one call, within the flood bounds)
    that a client does not read: the agent stops taking its requests and
    closes its connection once it has taken nothing for the stall time."""

    @staticmethod
    def images_call(c, public_id):
        """An ImageInfer call of eight images on `c`: its stream."""
        req = pb.InferenceReq(id=public_id)
        png = h.png(32, 32)
        for n in range(8):
            img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(png))
            img.resolution.width, img.resolution.height = 32, 32
            img.buf.bBuf.value = png
        body = req.SerializeToString()
        stream = c.open(h2.IMAGE_INFER)
        c.sock.sendall(h2.frame(h2.DATA, 0, stream, h2.message(len(body), body)))
        return stream

    def test_a_client_that_reads_none_of_its_large_answers_is_closed_after_the_stall_time(self):
        files = h.model_server()
        try:
            with h.hooks_agent(files, "-connection_idle_ms", str(STALL_MS), env=ASAN_ENV) as agent:
                r = agent.create(h.sample_pipeline(files.url, name="large", image=True, hook="with_frame",
                                                   frame_bytes=1 << 20))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                # Windows as large as they come, a small receive buffer; the
                # client never reads.
                c = h2.Connection(agent.port, source="127.0.9.1", settings=[(4, 0x7FFFFFFF)])
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                c.send_frame(h2.WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
                self.images_call(c, public_id)
                sent = time.time()
                line = "Closed a connection from 127.0.9.1: its client took none of the"
                self.assertTrue(wait_for(lambda: line in agent.log_text(), 60), agent.log_text()[-3000:])
                took = time.time() - sent
                self.assertIn("bytes waiting for it for %d ms (-connection_idle_ms)" % STALL_MS, agent.log_text())
                # After the stall time, and well before the eight answers'
                # 8 MiB could have been taken by a client that read.
                self.assertGreaterEqual(took, STALL_MS / 1000 - 0.5)
                self.assertLess(took, STALL_MS / 1000 + 20)
                # The connection is closed: what the client reads now ends.
                c.sock.settimeout(30)
                got = 0
                try:
                    while True:
                        data = c.sock.recv(1 << 20)
                        if not data:
                            break
                        got += len(data)
                except ConnectionResetError:
                    pass
                self.assertLess(got, 8 << 20)
                c.close()
        finally:
            files.close()


class ConnectionSlotsTest(unittest.TestCase):
    """Connection slots cannot be held: a call whose message does not
    arrive is refused and its connection then closes as idle, and one host
    holds at most a quarter of -max_connections."""

    def test_calls_without_their_message_do_not_hold_connections(self):
        with h.Agent("-max_connections", "50", "-connection_idle_ms", str(STALL_MS), env=ASAN_ENV) as agent:
            before = handles(agent)
            conns = []
            try:
                # 50 connections from five hosts (a share is 12), each with a
                # unary call sent as HEADERS only.
                for n in range(50):
                    c = h2.Connection(agent.port, source="127.0.4.%d" % (1 + n % 5))
                    c.open(h2.PIPELINE_STATUS)
                    conns.append(c)
                self.assertLessEqual(handles(agent), before + 50 * 3 + 5)
                # Each call is refused: by the stall rule, or with
                # REFUSED_STREAM as gRPC closes the connection it holds no
                # call of as idle; either way the connection goes.
                self.assertTrue(wait_for(lambda: handles(agent) <= before + 2, 30),
                                "calls sent as HEADERS only still hold %d handles" % (handles(agent) - before))
                for c in conns:
                    fields, code = c.wait_end(1) or ({}, None)
                    self.assertTrue("sent no request message" in fields.get("grpc-message", "") or
                                    code == h2.REFUSED_STREAM, "the call got %r, RST_STREAM %r, then GOAWAY %r"
                                    % (fields, code, c.goaway))
            finally:
                for c in conns:
                    c.close()
            # A new client is served. It waits for the agent to take it (as a
            # client would): on a busy host its first connection may come
            # while the agent is still closing the ones above, or take longer
            # than -connection_idle_ms to make its call; slots held for good
            # fail it all the same, after 30 s.
            with grpc.insecure_channel(agent.target) as channel:
                try:
                    status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=30,
                                                                       wait_for_ready=True)
                except grpc.RpcError as e:
                    held = [line for line in agent.log_text().splitlines() if "Refused a connection" in line]
                    self.fail("a new client was not served after the calls without their message had gone: %s; "
                              "the agent's refusals of connections: %s" % (e, held[-5:]))
                self.assertEqual(status.status.code, pb.ResStatus.OK)

    def test_one_host_holds_at_most_its_share_of_the_connections(self):
        with h.Agent("-max_connections", "40", "-connection_idle_ms", "60000", env=ASAN_ENV) as agent:
            before = handles(agent)
            socks = []
            try:
                for _ in range(40):
                    sock = socket.create_connection(("127.0.0.1", agent.port), timeout=60,
                                                    source_address=("127.0.5.1", 0))
                    sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2.frame(h2.SETTINGS, 0, 0, b""))
                    socks.append(sock)
                # A quarter of 40 is held (gRPC greets each with its
                # SETTINGS); the rest are closed at once (they read their
                # end). Only once the agent has taken all 40 are its handles
                # counted.
                seen = {}

                def taken():
                    for n, sock in enumerate(socks):
                        if n in seen:
                            continue
                        sock.settimeout(0.01)
                        try:
                            seen[n] = "held" if sock.recv(65536) else "closed"
                        except socket.timeout:
                            pass
                        except ConnectionResetError:
                            seen[n] = "closed"
                    return len(seen) == len(socks)

                self.assertTrue(wait_for(taken, 60), seen)
                self.assertEqual(sorted(seen.values()).count("held"), 10, seen)
                self.assertTrue(wait_for(lambda: handles(agent) <= before + 10 * 3 + 2, 30))
                self.assertGreaterEqual(handles(agent), before + 10 * 3)
                # Another host is served at once, while those ten stay open.
                c = h2.Connection(agent.port, source="127.0.5.2", timeout=30)
                try:
                    self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
                finally:
                    c.close()
                self.assertIn("Refused a connection from 127.0.5.1: it holds 10 connections, its share (1/4 of the "
                              "agent's most, 40)", agent.log_text())
            finally:
                for sock in socks:
                    sock.close()


# Hooks that make one stage fail on every image, served with the sample hooks.
FAILING_HOOKS = b"""

def nothing_to_scale(obj, frame):
    return {}


def ten_bytes_to_the_network(obj, frame):
    return {"data": (np.zeros(10, dtype=np.uint8), 10, (10, 1, 1), (1, 10, 10), -1)}
"""


def frequent_lines(text, skip, count=8):
    """The `count` most frequent of `text`'s lines after its first `skip`,
    each without its time and thread and cut to 160 characters, with how
    often it came."""
    seen = collections.Counter()
    for one in text.splitlines()[skip:]:
        # "W20261216 02:51:25.160033 18758 file.cpp:205] text"
        one = re.sub(r"\x1b\[[0-9;]*m", "", one)  # the colours of a terminal's lines
        seen[re.sub(r"^[IWEF]\d{8} [\d:.]+ +\d+ ", "", one)[:160]] += 1
    return "\n".join("%6d  %s" % (n, one) for one, n in seen.most_common(count))


class LogTest(unittest.TestCase):
    """Repeated refusals and failures of one kind are logged at a bounded
    rate: the first few in full, then a count per interval."""

    def test_repeated_refusals_are_logged_at_a_bounded_rate(self):
        with h.Agent("-connection_idle_ms", "60000", env=ASAN_ENV) as agent:
            wait_for(lambda: agent.LISTENING in agent.log_text())
            before = log_bytes(agent)
            started = time.time()
            refused = 0
            for n in range(20):
                c = h2.Connection(agent.port, source="127.0.6.%d" % (1 + n))
                try:
                    chunk = b""
                    streams = []
                    for k in range(1000):
                        stream = 1 + 2 * k
                        streams.append(stream)
                        chunk += h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS))
                        chunk += h2.frame(h2.DATA, h2.END_STREAM, stream, h2.message(5 << 20))
                    c.sock.sendall(chunk)
                    for stream in streams:
                        fields, _ = c.wait_end(stream)
                        refused += fields.get("grpc-status") == "8"
                finally:
                    c.close()
            self.assertEqual(refused, 20000)
            # The first few in full, as the agent has always written them:
            # five of each client (twenty in all) in every ten seconds.
            text = ("Refused a request of 5242880 bytes to \"%s\", which takes at most 65536" % h2.AGENT_STATUS)
            self.assertIn(text, agent.log_text())
            self.assertLessEqual(agent.log_text().count(text), 20 * (int((time.time() - started) / 10) + 2))
            # The rest are counted once the interval is over.
            self.assertTrue(wait_for(lambda: "more refusals of requests larger than their method takes in the last"
                                     in agent.log_text(), 40))
            self.assertLess(log_bytes(agent) - before, 64 * 1024)


    def test_each_of_the_gates_lines_is_logged_at_a_bounded_rate(self):
        # Each line the gate writes for what a client does, flooded by one
        # client (an address of its own for each, and an agent of its own,
        # whose log has the first lines of each kind to give): each kind is
        # logged in full five times a client every 10 s, whatever the flood
        # (every flood makes its line far more often), and the log grows by
        # those and the counts.
        rows = (
            ("refused requests reset in the same write, reconnecting", self.refused_and_reset,
             "Refused a request from 127.0.12.1: The request repeats its te field"),
            ("messages in an encoding the agent does not take", self.snappy,
             "is compressed with \"snappy\": the agent takes gzip and deflate"),
            ("requests larger than their method takes", self.too_large, "Refused a request of 5242880 bytes"),
            ("messages past the client's share of the budget", self.past_the_budget, "more would pass its share"),
            ("calls past the client's share of the call threads", self.past_the_call_share,
             "calls in progress, its most"),
            ("calls whose message never comes", self.stalled, "Refused a stalled call from 127.0.12.6"),
            ("connections that do not speak HTTP/2", self.not_http2,
             "Closed a connection from 127.0.12.7 that does not speak HTTP/2"),
            ("connections past the client's share", self.past_the_host_share,
             "Refused a connection from 127.0.12.8: it holds 10 connections"),
            ("connections past the agent's most", self.past_the_most, "Refused a connection: the agent holds 40"),
            ("idle connections gRPC ends", self.idle, "gRPC ended the connection from 127.0.12.10"),
            ("connections past the agent's file handles", self.past_the_handles,
             "The agent cannot accept a connection: Too many open files"),
        )
        for n, (what, flood, line) in enumerate(rows):
            with self.subTest(what=what), h.Agent("-connection_idle_ms", "1000", "-max_connections", "40",
                                                  "-max_message_mb", "16", env=ASAN_ENV) as agent:
                before = log_bytes(agent)
                lines_before = len(agent.log_text().splitlines())
                started = time.time()
                flood(agent, "127.0.12.%d" % (n + 1))
                # The gate writes the flood's line as it handles the flood's
                # last connections, which on a busy host may be after the
                # flood's client has sent them.
                h.wait_for(lambda: line in agent.log_text(), 30)
                grown = log_bytes(agent) - before
                text = agent.log_text()
                logged = text.count(line)
                seconds = time.time() - started
                # What the flood logged, its most frequent lines first.
                told = "\n%d lines logged in %.1f s; the most frequent:\n%s" % (
                    len(text.splitlines()) - lines_before, seconds, frequent_lines(text, lines_before))
                self.assertGreater(logged, 0, "the flood did not reach its line" + told)
                # Five of the kind in each 10 s the flood lasted (it began
                # in one and may end in the next).
                most = FULL_LINES * (int(seconds / 10) + 2)
                self.assertLessEqual(logged, most, "%s logged its line %d times: its lines are not bounded%s"
                                     % (what, logged, told))
                self.assertLess(grown, 64 * 1024, "%s made the log grow by %d bytes: its lines are not bounded%s"
                                % (what, grown, told))

    @staticmethod
    def many_streams(c, count, frames):
        """`count` streams from 1 on `c`, each `frames(stream)`, in one write."""
        c.sock.sendall(b"".join(frames(1 + 2 * n) for n in range(count)))

    def reconnecting(self, agent, source, chunk, seconds=4):
        """Connections from `source`, one after another for `seconds`, each
        sent `chunk` while a thread reads it to its end."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            c = FloodTest.quiet_connection(agent.port, source)
            reader = threading.Thread(target=c.wait_goaway)
            reader.start()
            try:
                c.sock.sendall(chunk)
            except OSError:
                pass
            reader.join(60)
            c.close()

    def refused_and_reset(self, agent, source):
        # A request the gate refuses (its te field twice), reset by its
        # client in the same write.
        self.reconnecting(agent, source, b"".join(
            h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(h2.AGENT_STATUS, ("te", "trailers"))) +
            h2.frame(h2.RST_STREAM, 0, 1 + 2 * n, b"\0\0\0\x08") for n in range(1500)))

    def snappy(self, agent, source):
        c = h2.Connection(agent.port, source=source, timeout=60)
        try:
            self.many_streams(c, 2000, lambda stream: h2.frame(
                h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS, ("grpc-encoding", "snappy"))) +
                h2.frame(h2.DATA, h2.END_STREAM, stream, h2.message(3, b"abc", compressed=True)))
            c.wait_end(3999)
        finally:
            c.close()

    def too_large(self, agent, source):
        c = h2.Connection(agent.port, source=source, timeout=60)
        try:
            self.many_streams(c, 2000, lambda stream: h2.frame(
                h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS)) +
                h2.frame(h2.DATA, h2.END_STREAM, stream, h2.message(5 << 20)))
            c.wait_end(3999)
        finally:
            c.close()

    def past_the_budget(self, agent, source):
        # Its share is 8 MiB: two messages of 4 MiB (to Create, which takes
        # that much) hold it, the rest are refused (and count as refused
        # streams, which end each connection).
        self.reconnecting(agent, source, b"".join(
            h2.frame(h2.HEADERS, h2.END_HEADERS, 1 + 2 * n, h2.request_block(CREATE)) +
            h2.frame(h2.DATA, 0, 1 + 2 * n, h2.message(4 << 20)) for n in range(1500)))

    def past_the_call_share(self, agent, source):
        # 64 calls held in gRPC on one connection (56 image calls, the most
        # of a client's long calls, and 8 AgentStatus calls whose message
        # has begun), then calls past them on others.
        held = h2.Connection(agent.port, source=source, timeout=60)
        begun = lambda stream: (h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.AGENT_STATUS)) +
                                h2.frame(h2.DATA, 0, stream, h2.message(10, b"\x0a")))
        try:
            for _ in range(56):
                held.open(h2.IMAGE_INFER)
            held.sock.sendall(b"".join(begun(held.next_stream + 2 * n) for n in range(8)))
            held.next_stream += 16
            self.assertTrue(held.wait_read(127))
            self.reconnecting(agent, source, b"".join(begun(1 + 2 * n) for n in range(1500)))
        finally:
            held.close()

    def stalled(self, agent, source):
        # Ten connections of 99 calls each sent as HEADERS only, beside an
        # image call that keeps gRPC from ending the connection as idle.
        conns = [h2.Connection(agent.port, source=source, timeout=60) for _ in range(10)]
        try:
            for c in conns:
                self.many_streams(c, 100, lambda stream: h2.frame(
                    h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(h2.IMAGE_INFER if stream == 1 else
                                                                         h2.PIPELINE_STATUS)))
            for c in conns:
                c.wait_end(199)
        finally:
            for c in conns:
                c.close()

    def not_http2(self, agent, source):
        # Ten at a time, the client's share of the connections.
        for _ in range(8):
            socks = [socket.create_connection(("127.0.0.1", agent.port), timeout=60, source_address=(source, 0))
                     for _ in range(10)]
            for sock in socks:
                try:
                    sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
                    while sock.recv(4096):
                        pass
                except OSError:
                    pass
                finally:
                    sock.close()

    def connect_many(self, agent, source, count):
        """`count` connections from `source`: those the agent holds, once
        it has greeted them, and how many it closed."""
        held, closed = [], 0
        for _ in range(count):
            c = h2.Connection(agent.port, source=source, timeout=60)
            if c.read():
                held.append(c)
            else:
                closed += 1
                c.close()
        return held, closed

    def past_the_host_share(self, agent, source):
        held, _ = self.connect_many(agent, source, 200)
        for c in held:
            c.close()

    def past_the_most(self, agent, source):
        held = []
        try:
            for n in range(4):
                held += self.connect_many(agent, "127.0.13.%d" % (n + 1), 10)[0]
            held += self.connect_many(agent, source, 200)[0]
        finally:
            for c in held:
                c.close()

    def past_the_handles(self, agent, source):
        # The agent's file handles all taken (its soft limit lowered to the
        # lowest free one): connections wait to be accepted for 3 s, and
        # each try fails; then the limit is what it was.
        taken = {int(fd) for fd in os.listdir("/proc/%d/fd" % agent.proc.pid)}
        free = next(fd for fd in range(len(taken) + 1) if fd not in taken)
        limit = resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE, (free, limit[1]))
        socks = []
        try:
            for _ in range(10):
                socks.append(socket.create_connection(("127.0.0.1", agent.port), timeout=60,
                                                      source_address=(source, 0)))
            time.sleep(3)
        finally:
            for sock in socks:
                sock.close()
            resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE, limit)

    def idle(self, agent, source):
        # Ten connections at a time left idle: gRPC ends each after
        # -connection_idle_ms.
        for _ in range(3):
            held, _ = self.connect_many(agent, source, 10)
            for c in held:
                c.wait_goaway()
                c.close()

    def test_repeated_handler_refusals_are_logged_at_a_bounded_rate(self):
        # A PipelineStatus call naming a pipeline that is not there is
        # answered by its handler, which logs why in the refusal's one line,
        # and so is a Create refused for its content: 2,000 of each add the
        # first few in full and the counts, not a line a call.
        with h.Agent(env=ASAN_ENV) as agent:
            wait_for(lambda: agent.LISTENING in agent.log_text())
            before = log_bytes(agent)
            calls = 2000
            with grpc.insecure_channel(agent.target) as channel:
                stub = rpc.PipelineServiceStub(channel)
                for n in range(calls):
                    reply = stub.PipelineStatus(pb.PipelineStatusReq(id="%s-%d" % (h.AGENT_ID, 900000 + n)),
                                                timeout=60)
                    self.assertNotEqual(reply.status.code, pb.ResStatus.OK)
                # A Create refused for its content: the reason its client
                # is told is also logged, the first few times.
                reasons = set()
                for n in range(calls):
                    reply = stub.Create(pb.PipelineCreateReq(pipeline=pb.Pipeline(name="nograph%d" % n)), timeout=60)
                    self.assertNotEqual(reply.status.code, pb.ResStatus.OK)
                    reasons.add(reply.status.message.replace(str(n), "#"))
            # The first in full.
            self.assertIn("Refused PipelineService/PipelineStatus from 127.0.0.1: There is no pipeline",
                          agent.log_text())
            self.assertEqual(len(reasons), 1, reasons)
            # ("Invalid request! <reason>")
            self.assertIn(reply.status.message.split("! ", 1)[-1], agent.log_text())
            grown = log_bytes(agent) - before
            self.assertLess(grown, 64 * 1024, grown)
            # The flood took its own client's share of those lines: another
            # client's refusal, within the same 10 s, is still told in full.
            other_id = "%s-%d" % (h.AGENT_ID, 777777)
            other = h2.Connection(agent.port, source="127.0.3.50")
            try:
                body = pb.PipelineStatusReq(id=other_id).SerializeToString()
                stream = other.open(h2.PIPELINE_STATUS)
                other.send(stream, h2.message(len(body), body), end=True)
                other.wait_end(stream)
            finally:
                other.close()
            self.assertTrue(wait_for(lambda: other_id in agent.log_text(), 30), "another client's refusal was not logged")

    def test_images_that_fail_alone_are_logged_at_a_bounded_rate(self):
        # Image pipelines whose scaling or inference stage fails on every
        # image: 400 images each, each answered with its failure; the log
        # grows by the first few failures in full and a count, not by a line
        # (2.4 KB in all its copies) a failed image.
        files = h.model_server()
        with open(h.HOOKS, "rb") as f:
            files.files["/hooks/agent_hooks.py"] = f.read() + FAILING_HOOKS
        try:
            with h.hooks_agent(files, env=ASAN_ENV) as agent:
                for stage, hooks in (("vpp", {"vpp_hook": "nothing_to_scale"}),
                                     ("inference", {"infer_hook": "ten_bytes_to_the_network"})):
                    with self.subTest(stage=stage):
                        r = agent.create(h.sample_pipeline(files.url, name="failing" + stage, image=True, **hooks))
                        self.assertEqual(r.code(), "OK", r)
                        self.assert_failures_logged_at_a_bounded_rate(agent, r.first["pipeline"]["id"], 400)
        finally:
            files.close()

    def assert_failures_logged_at_a_bounded_rate(self, agent, public_id, images):
        png = h.png(32, 32)
        before = log_bytes(agent)
        failed = 0
        with grpc.insecure_channel(agent.target) as channel:
            def requests():
                for n in range(images):
                    req = pb.InferenceReq(id=public_id)
                    img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(png))
                    img.resolution.width, img.resolution.height = 32, 32
                    img.buf.bBuf.value = png
                    yield req

            for reply in rpc.InferServiceStub(channel).ImageInfer(requests(), timeout=600):
                failed += reply.status.code == pb.ResStatus.INTERNAL_ERROR and "failed in pipeline" in \
                    reply.status.message
                if failed == images:
                    break
        self.assertEqual(failed, images)
        grown = log_bytes(agent) - before
        # 5,000 failed images add under 2 MB: 400 bytes an image at most.
        self.assertLess(grown, images * 400, grown)


class EndsTest(unittest.TestCase):
    """Calls end as HTTP/2 says: a half-close still gets its answer; a
    refused call gets one answer and nothing more; every header block the
    agent writes is valid under the client's settings."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent(env=ASAN_ENV)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def test_a_client_that_half_closes_gets_its_answer(self):
        for n in range(10):
            with self.subTest(run=n):
                c = h2.Connection(self.agent.port, source="127.0.7.1")
                try:
                    stream = c.open(h2.AGENT_STATUS)
                    c.send(stream, h2.message(0), end=True)
                    c.sock.shutdown(socket.SHUT_WR)
                    ended = c.wait_end(stream)
                    self.assertIsNotNone(ended, "the connection closed without the answer")
                    self.assertEqual(ended[0].get("grpc-status"), "0", ended)
                    reply = pb.AgentStatusRes.FromString(c.data[stream][5:])
                    self.assertEqual(reply.status.code, pb.ResStatus.OK)
                    # Then the agent ends the connection.
                    while c.read():
                        pass
                finally:
                    c.close()

    def test_a_window_past_the_largest_ends_the_connection_or_its_stream(self):
        # RFC 9113: a WINDOW_UPDATE that takes a window past 2^31-1 is a
        # FLOW_CONTROL_ERROR: the connection's ends the connection (GOAWAY),
        # a stream's ends the stream (RST_STREAM), and the connection serves
        # on.
        for stream in (0, 1):
            with self.subTest(stream=stream):
                c = h2.Connection(self.agent.port, source="127.0.7.3", timeout=30)
                try:
                    if stream:
                        self.assertEqual(stream, c.open(h2.IMAGE_INFER))
                    c.send_frame(h2.WINDOW_UPDATE, 0, stream, struct.pack(">I", 0x7FFFFFFF))
                    if stream:
                        ended = c.wait_end(stream)
                        self.assertEqual(ended[1], 0x3, ended)  # FLOW_CONTROL_ERROR
                        self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
                        continue
                    goaway = c.wait_goaway()
                    self.assertIsNotNone(goaway)
                    self.assertEqual(goaway[1], 0x3)
                    self.assertTrue(wait_for(lambda: "Ended a connection from 127.0.7.3 (GOAWAY FLOW_CONTROL_ERROR)"
                                             in self.agent.log_text(), 10))
                finally:
                    c.close()

    def test_a_refused_call_gets_one_answer_valid_under_the_clients_settings(self):
        # The client lowers its header table to nothing; its decoder is
        # nghttp2's, which requires the size update in the first block after.
        c = h2.Connection(self.agent.port, source="127.0.7.2", settings=[(1, 0)])
        try:
            while c.settings_acked == 0 and c.read():
                pass
            # A unary call refused before gRPC sees it, and an ImageInfer
            # call refused when its second message is too large.
            unary = c.open(h2.AGENT_STATUS)
            c.send(unary, h2.message(5 << 20))
            image = c.open(h2.IMAGE_INFER)
            c.send(image, h2.message(0))
            c.send(image, h2.message(300 << 20))
            for stream in (unary, image):
                fields, _ = c.wait_end(stream)
                self.assertEqual(fields.get("grpc-status"), "8", fields)
            # Calls served after them, so that gRPC's own end of the refused
            # ones (were it passed on) would have arrived.
            for _ in range(3):
                self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
            self.assertEqual(c.hpack_errors, [])
            for stream in (unary, image):
                kinds = [(kind, flags) for kind, flags, s, _ in c.frames if s == stream]
                finals = [i for i, (kind, flags) in enumerate(kinds) if kind == h2.HEADERS and flags & h2.END_STREAM]
                self.assertEqual(len(finals), 1, kinds)
                after = kinds[finals[0] + 1:]
                self.assertIn(after, ([], [(h2.RST_STREAM, 0)]), kinds)
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
