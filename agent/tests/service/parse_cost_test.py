"""What a request message costs the running quor-agent: what gRPC's parse of
it would build, not its bytes. Messages that parse into many times their
size (empty unknown groups, empty entries of a repeated message field,
numbers in unknown fields), plain and gzip'd, are refused before gRPC
parses them; what a client's messages would build counts toward its share
of the message budget for as long as the agent holds it, and toward its
share of the agent's parsing; and a compressed message is charged what it
expands to, so that ordinary gzip clients are served as plain ones are.
The agent's address space is capped so that a fault fails the test rather
than the machine; memory is read from /proc.

Each client of the raw HTTP/2 client is a loopback address of its own."""
import gzip
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as h2  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from agent_harness import ASAN_ENV, peak_mb, reset_peak, rss_mb, wait_for  # noqa: E402
import front_test  # noqa: E402

CREATE = "/quor.grpcService.PipelineService/Create"
# Two bytes each: an empty unknown group, an unknown number, an empty Image.
GROUP = b"\x0b\x0c"
NUMBER = b"\x08\x08"
EMPTY_IMAGE = b"\x0a\x00"
REFUSED_UNPARSED = "would make gRPC build"


def varint(n):
    out = b""
    while True:
        out += bytes([(n & 0x7F) | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return out


def field(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def images(entries):
    """An InferenceReq whose infer_data.images.images are `entries`."""
    return field(3, field(2, entries))


class UnparsedTest(unittest.TestCase):
    """Messages whose parse would build far more than their bytes are
    refused with RESOURCE_EXHAUSTED and the reason before gRPC parses them,
    in every method; the agent lives within a few hundred MB of its idle
    memory and keeps nothing after; other clients are served."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent(env=ASAN_ENV)
        cls.agent.cap_memory(2048)
        h2.settle(cls.agent.port, "127.0.5.99", 20)
        cls.idle_mb = rss_mb(cls.agent)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def setUp(self):
        reset_peak(self.agent)

    def assert_bounded(self):
        """The agent lives, its memory peaked within 300 MB of idle and went
        back, and another client's AgentStatus is served."""
        self.assertIsNone(self.agent.proc.poll(), "the agent ended: " + self.agent.log_text()[-2000:])
        self.assertLess(peak_mb(self.agent) - self.idle_mb, 300)
        self.assertTrue(wait_for(lambda: rss_mb(self.agent) - self.idle_mb < 100, 60),
                        "the agent kept %d MiB after the calls" % (rss_mb(self.agent) - self.idle_mb))
        c = h2.Connection(self.agent.port, source="127.0.5.98")
        try:
            reply = c.agent_status()
            self.assertIsNotNone(reply, c.last_end)
            self.assertEqual(reply.status.code, pb.ResStatus.OK)
        finally:
            c.close()

    def unary(self, method, payload, response, gzip_it=False):
        """A grpcio call sending `payload` as the message: (code name, details)."""
        with grpc.insecure_channel(self.agent.target, options=[("grpc.max_send_message_length", 1 << 30)]) as ch:
            call = ch.unary_unary(method, request_serializer=lambda b: b, response_deserializer=response.FromString)
            try:
                call(payload, timeout=120, compression=grpc.Compression.Gzip if gzip_it else None)
                return "OK", ""
            except grpc.RpcError as err:
                return err.code().name, err.details()

    def test_agent_status_messages_that_parse_into_unknown_fields(self):
        cases = (
            ("4 MiB of empty unknown groups", GROUP * (2 << 20), False, "is larger than the 65536 bytes"),
            ("4 MiB of empty unknown groups, gzip", GROUP * (2 << 20), True, REFUSED_UNPARSED),
            ("60 KiB of empty unknown groups", GROUP * (30 << 10), False, REFUSED_UNPARSED),
            ("60 KiB of unknown numbers", NUMBER * (30 << 10), False, REFUSED_UNPARSED),
            ("60 KiB of unknown numbers, gzip", NUMBER * (30 << 10), True, REFUSED_UNPARSED),
        )
        for name, payload, gzip_it, reason in cases:
            with self.subTest(name):
                code, details = self.unary(h2.AGENT_STATUS, payload, pb.AgentStatusRes, gzip_it)
                self.assertEqual(code, "RESOURCE_EXHAUSTED", "%s was served (%s)" % (name, details))
                self.assertIn(reason, details)
        # One that builds little is served, plain and gzip'd.
        for gzip_it in (False, True):
            self.assertEqual(self.unary(h2.AGENT_STATUS, pb.AgentStatusReq(id="x" * 1000).SerializeToString(),
                                        pb.AgentStatusRes, gzip_it), ("OK", ""))
        self.assert_bounded()

    def test_image_infer_of_100_mib_of_empty_images(self):
        payload = images(EMPTY_IMAGE * (50 << 20))
        for gzip_it in (False, True):
            with self.subTest(gzip=gzip_it):
                if gzip_it:
                    # The first took 16 MiB of its client's share of the
                    # agent's parsing (24 MiB at once, 8 MiB a second) as
                    # the gate walked it: once that is back, the second is
                    # refused at its method's bound too, not for the share.
                    time.sleep(3)
                reset_peak(self.agent)
                with grpc.insecure_channel(self.agent.target,
                                           options=[("grpc.max_send_message_length", 1 << 30)]) as ch:
                    call = ch.stream_stream(h2.IMAGE_INFER, request_serializer=lambda b: b,
                                            response_deserializer=pb.InferenceRes.FromString)
                    replies = call(iter([payload]), timeout=300,
                                   compression=grpc.Compression.Gzip if gzip_it else None)
                    with self.assertRaises(grpc.RpcError) as raised:
                        for reply in replies:
                            self.fail("the request was answered: %r" % reply)
                self.assertEqual(raised.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED,
                                 raised.exception.details())
                self.assertIn(REFUSED_UNPARSED, raised.exception.details())
                self.assertIn("past the 16777216 bytes \"%s\" takes" % h2.IMAGE_INFER, raised.exception.details())
                self.assert_bounded()

    def test_agent_status_of_4_mib_of_numbers_one_after_another(self):
        # 4 MiB of 0x08 each, on one connection, the next sent as the last
        # is refused: each is refused as it begins, from its length.
        body = b"\x08" * (4 << 20)
        c = h2.Connection(self.agent.port, source="127.0.5.1")
        try:
            for n in range(16):
                stream = c.open(h2.AGENT_STATUS)
                c.send(stream, h2.message(len(body)) + body, end=True)
                fields, _ = c.wait_end(stream)
                self.assertEqual(fields.get("grpc-status"), "8", (n, fields))
                self.assertIn("is larger than the 65536 bytes", fields.get("grpc-message"))
            self.assertEqual(c.agent_status().status.code, pb.ResStatus.OK)
        finally:
            c.close()
        self.assert_bounded()

    def test_calls_from_one_address_and_from_three(self):
        # One client: an ImageInfer of 100 MiB of empty images, then 30
        # AgentStatus calls of 4 MiB of empty groups, all gzip'd (about 200 kB
        # on the wire); then three clients at once, 64 calls each, half of
        # them gzip'd. Each call is refused, none reaches gRPC's parse.
        gz = ("grpc-encoding", "gzip")
        image = gzip.compress(images(EMPTY_IMAGE * (50 << 20)), 6)
        status = gzip.compress(GROUP * (2 << 20), 6)
        plain = GROUP * (30 << 10)

        def refusals(source, calls):
            """Sends `calls` ((path, body, compressed)) on one connection at
            once: the grpc-message of each call that was not refused with
            RESOURCE_EXHAUSTED, or that ended without an answer."""
            c = h2.Connection(self.agent.port, source=source)
            wrong = []
            try:
                streams = []
                for path, data, compressed in calls:
                    stream = c.open(path, *([gz] if compressed else []))
                    streams.append(stream)
                    c.send(stream, h2.message(len(data), data, compressed), end=True)
                for stream in streams:
                    ended = c.wait_end(stream)
                    if ended is None or ended[0].get("grpc-status") != "8":
                        wrong.append(ended)
            finally:
                c.close()
            return wrong

        self.assertEqual(refusals("127.0.5.2", [(h2.IMAGE_INFER, image, True)]), [])
        self.assertEqual(refusals("127.0.5.2", [(h2.AGENT_STATUS, status, True)] * 30), [])
        wrong = {}
        mixed = [(h2.AGENT_STATUS, status, True), (h2.AGENT_STATUS, plain, False)] * 32

        def client(n):
            wrong[n] = refusals("127.0.5.%d" % (10 + n), mixed)

        threads = [threading.Thread(target=client, args=(n,)) for n in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        self.assertEqual(wrong, {0: [], 1: [], 2: []})
        self.assert_bounded()


class ShareTest(unittest.TestCase):
    """What a client's messages would build counts toward its share of the
    message budget (-max_message_mb 8 here: 4 MiB a client), not their
    bytes: Create calls whose messages of 40 kB would each build a few MiB
    of graph elements, held unfinished, pass one client's share; another
    client is served meanwhile. An image request is charged only until its
    handler has refused it or copied its images out."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        try:
            cls.agent = h.hooks_agent(cls.files, "-max_message_mb", "8", env=ASAN_ENV)
            cls.public_id = cls.agent.create(h.sample_pipeline(cls.files.url, name="share", image=True)) \
                .first["pipeline"]["id"]
            cls.agent.cap_memory(2048)
        except BaseException:
            cls.files.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def test_what_messages_would_build_counts_toward_the_share(self):
        # 20,000 empty Graph.Section.elements: about 1.5 to 2.5 MiB once
        # parsed, within the 4 MiB Create takes.
        section = field(4, field(2, b"") * 20000)
        create = field(1, field(7, section))
        def held(connection):
            """A Create sent on `connection` but for its last byte: whether
            it waits (charged), else None with the refusal in `refusals`.
            (What a PING's acknowledgement overtakes is read by the next.)"""
            stream = connection.open(CREATE)
            connection.send(stream, h2.message(len(create)) + create[:-1])
            if connection.wait_read(stream) and connection.wait_read(stream):
                return True
            refusals.append(connection.ended[stream][0].get("grpc-message", "") if stream in connection.ended
                            else "the connection closed")
            return False

        refusals = []
        c = h2.Connection(self.agent.port, source="127.0.5.20")
        other = h2.Connection(self.agent.port, source="127.0.5.21")
        try:
            refusal = None
            for n in range(8):
                if not held(c):
                    refusal = refusals[-1]
                    break
            self.assertIsNotNone(refusal, "8 Creates that would build 12 MiB or more held at once")
            self.assertIn("This client is sending", refusal)
            self.assertIn("more would pass its share, 4194304 bytes", refusal)
            self.assertGreater(n, 0)
            self.assertEqual(other.agent_status().status.code, pb.ResStatus.OK)
        finally:
            c.close()
            other.close()
        # Its connection closed, the client's share comes back.
        again = h2.Connection(self.agent.port, source="127.0.5.20")
        try:
            self.assertTrue(wait_for(lambda: held(again), 30), refusals[-1])
        finally:
            again.close()

    def test_an_image_request_is_charged_until_its_handler_lets_go_of_it(self):
        # Requests of 3 MiB on one ImageInfer call, each sent once the last
        # is answered, in turn refused by the handler (its image has the
        # size 0) and taken by the pipeline (a raw 1024x768 image, copied
        # out): the handler lets go of each, before it answers a refused one
        # and once it has copied a taken one's image, so that none is still
        # charged when the next comes (two would pass the share).
        refused = pb.InferenceReq(id=self.public_id)
        refused.infer_data.images.images.add(id=7, format=pb.RGBA, size=0).buf.bBuf.value = bytes(3 << 20)
        taken = pb.InferenceReq(id=self.public_id)
        img = taken.infer_data.images.images.add(id=8, format=pb.RGBA, size=3 << 20)
        img.resolution.width, img.resolution.height = 1024, 768
        img.buf.bBuf.value = bytes(3 << 20)
        requests = [("refused", refused.SerializeToString(), "Invalid request! Image 7 has the size 0"),
                    ("taken", taken.SerializeToString(), "")] * 3
        c = h2.Connection(self.agent.port, source="127.0.5.22", timeout=120)
        try:
            stream = c.open(h2.IMAGE_INFER)
            before = None
            for kind, body, answer in requests:
                answered = len(c.data.get(stream, b""))
                sent = c.send(stream, h2.message(len(body)) + body)

                def whole():
                    got = c.data.get(stream, b"")[answered:]
                    return len(got) >= 5 and len(got) >= 5 + struct.unpack(">I", got[1:5])[0]

                while sent and not whole() and stream not in c.ended and c.read():
                    pass
                if stream in c.ended:
                    self.fail("the %s request answered before was still charged when the next came: the call ended "
                              "with %r" % (before, c.ended[stream]))
                self.assertTrue(sent and whole(), "the %s request got no answer: %r" % (kind, c.frames[-3:]))
                reply = pb.InferenceRes.FromString(c.data[stream][answered + 5:])
                self.assertEqual(reply.status.message, answer, "the %s request: %r" % (kind, reply))
                before = kind
        finally:
            c.close()


class FloodTest(unittest.TestCase):
    """One client's flood of such messages, of compressed image calls, of
    image calls each holding a message that parses into 140,000 objects, and
    of such calls one after another: another client's AgentStatus is
    answered meanwhile, the agent's memory stays within 300 MB of its idle
    figure, and the threads come back. bench_agent_flood_probe runs these
    floods against the Release agent (after front_test.py's), printing each
    flood's 99th percentile and median; QUOR_FLOOD_P99_S holds the
    percentile to that many seconds (and the floods of messages that parse
    into many objects to 0.1 s, their median to 0.02 s)."""

    SECONDS = 15

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent(env=ASAN_ENV)
        cls.agent.cap_memory(2048)
        h2.settle(cls.agent.port, "127.0.5.99", 20)
        cls.idle_mb = rss_mb(cls.agent)
        cls.idle_threads = cls.agent.threads()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def flood(self, send, parsed=False, tail=True, peak_bound=300, tight=False):
        """Runs `send()` while another client calls AgentStatus; checks the
        agent's memory (within `peak_bound` MB of idle at its peak) and
        threads and the prober's answers. `parsed`: a flood of messages that
        parse into many objects, whose memory comes back within 100 MB of
        idle once its clients have gone, and whose prober's median the
        benchmark holds to 0.02 s, and with `tail` its 99th percentile to
        0.1 s; `tight`: those bounds, for what an ordinary client may send."""
        reset_peak(self.agent)
        prober = front_test.Prober(self.agent)
        try:
            send()
        finally:
            p99 = prober.finish()
        self.assertIsNone(self.agent.proc.poll(), "the agent ended: " + self.agent.log_text()[-2000:])
        peak = peak_mb(self.agent) - self.idle_mb
        sys.stderr.write("%s: another client's AgentStatus p99 %.3f s (p50 %.3f s) over %d calls; resident memory "
                         "at most %d MiB over idle\n" % (self.id().rsplit(".", 1)[-1], p99 or float("nan"), prober.p50,
                                                        len(prober.times), peak))
        self.assertLess(peak, peak_bound, "the agent's memory grew by %d MiB during one client's flood" % peak)
        if parsed:
            self.assertTrue(wait_for(lambda: rss_mb(self.agent) - self.idle_mb < 100, 60),
                            "the agent kept %d MiB after the flood's clients had gone" % (rss_mb(self.agent) -
                                                                                         self.idle_mb))
        self.assertTrue(wait_for(lambda: self.agent.threads() <= self.idle_threads + 16, 60), self.agent.threads())
        self.assertEqual(prober.failures, [])
        self.assertIsNotNone(p99)
        if front_test.PROBE_P99_S is not None:
            held = (parsed and tail) or tight
            self.assertLess(p99, min(front_test.PROBE_P99_S, 0.1) if held else front_test.PROBE_P99_S)
            if parsed or tight:
                self.assertLess(prober.p50, 0.02)

    def test_messages_that_parse_into_many_times_their_size(self):
        # Batches of 30 calls, each refused unparsed: AgentStatus of 8 KiB of
        # empty groups, plain, and of 4 MiB, gzip'd (4 kB); ImageInfer of 8
        # MiB of empty images, gzip'd (8 kB); Create of 128 KiB of empty graph
        # elements. On three connections of one address at a time, each
        # ended by the agent (its refusals count as refused streams) making
        # way for a new one.
        source = "127.0.5.30"
        gz = ("grpc-encoding", "gzip")
        create = field(1, field(7, field(4, field(2, b"") * (64 << 10))))
        kinds = [
            (h2.AGENT_STATUS, (), h2.message(8 << 10, GROUP * (4 << 10))),
            (h2.AGENT_STATUS, (gz,), self.compressed(GROUP * (2 << 20))),
            (h2.IMAGE_INFER, (gz,), self.compressed(images(EMPTY_IMAGE * (4 << 20)))),
            (CREATE, (), h2.message(len(create), create)),
        ]
        batch = [kinds[n % 4] for n in range(30)]
        ended = []
        deadline = time.time() + self.SECONDS

        def frames(first):
            out = []
            for n, (path, extra, body) in enumerate(batch):
                stream = first + 2 * n
                out.append(h2.frame(h2.HEADERS, h2.END_HEADERS, stream, h2.request_block(path, *extra)))
                for at in range(0, len(body), 16384):
                    last = at + 16384 >= len(body)
                    out.append(h2.frame(h2.DATA, h2.END_STREAM if last else 0, stream, body[at:at + 16384]))
            return b"".join(out)

        def one():
            while time.time() < deadline:
                conn = front_test.FloodTest.quiet_connection(self.agent.port, source)
                reader = threading.Thread(target=conn.wait_goaway)
                reader.start()
                stream = 1
                try:
                    while time.time() < deadline and reader.is_alive():
                        conn.sock.sendall(frames(stream))
                        stream += 2 * len(batch)
                    if reader.is_alive():
                        conn.sock.shutdown(socket.SHUT_RDWR)  # the flood is over
                except OSError:
                    pass
                reader.join(60)
                if conn.closed and time.time() < deadline:
                    ended.append(conn.goaway)
                conn.close()

        def send():
            threads = [threading.Thread(target=one) for _ in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)

        self.flood(send)
        self.assertTrue(ended, "no connection of the flood was ended")
        for goaway in ended:
            self.assertIsNotNone(goaway, "a connection closed without GOAWAY")
        self.assertTrue([g for g in ended if g[1] == h2.ENHANCE_YOUR_CALM and b"reset streams" in g[2]], ended)
        self.assertIn("Refused a request message from %s: The request message to \"%s\" would make gRPC build"
                      % (source, h2.IMAGE_INFER), self.agent.log_text())

    @staticmethod
    def compressed(payload):
        body = gzip.compress(payload, 6)
        return h2.message(len(body), body, compressed=True)

    # An ImageInfer request naming a pipeline (not there) by a well-formed
    # id, of 140,000 empty images: 280 kB, 400 bytes gzip'd, within the 16
    # MiB of objects ImageInfer's parse may build, and about 700 MB of
    # objects for 56 of them. Its handler refuses the images and waits for
    # the next request.
    MANY_OBJECTS = field(1, (h.AGENT_ID + "-1").encode()) + images(EMPTY_IMAGE * 140000)

    def held_calls(self, clients):
        """`clients` clients (an address and a connection each) open 56
        ImageInfer calls each (a client's share of the long calls), each
        with one gzip'd message of MANY_OBJECTS, and keep them open for 3 s
        once the agent has read them, and then until each is answered or
        ended (2 minutes at most): how many were, and the streams of those
        that were not."""
        gz = ("grpc-encoding", "gzip")
        body = self.compressed(self.MANY_OBJECTS)
        answered = {}
        unanswered = {}

        def one(n):
            c = h2.Connection(self.agent.port, source="127.0.5.%d" % (40 + n), timeout=60)
            try:
                streams = []
                for _ in range(56):
                    stream = c.open(h2.IMAGE_INFER, gz)
                    c.send(stream, body)
                    streams.append(stream)
                c.wait_read(streams[-1])
                held, deadline = time.time() + 3, time.time() + 120

                def waiting():
                    return [s for s in streams if s not in c.ended and s not in c.data]

                # A handler's answer may come well after the agent has read
                # the call on a busy host: it is waited for, not timed.
                while time.time() < held or (waiting() and time.time() < deadline):
                    c.sock.settimeout(1)
                    began = time.time()
                    if not c.read() and time.time() - began < 0.5:
                        break  # the agent closed the connection
                answered[n] = len(streams) - len(waiting())
                unanswered[n] = waiting()
            finally:
                c.close()

        threads = [threading.Thread(target=one, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        return answered, unanswered

    def test_image_calls_holding_messages_that_parse_into_many_objects(self):
        # What a request parses into stays charged to its client's share as
        # long as the agent holds it: neither one client's calls nor three
        # clients' hold it past their shares. (Three clients' 168 long calls
        # at once keep a few other calls waiting for gRPC's threads up to
        # about 0.2 s whatever their messages hold, as they always did: only
        # one client's flood is held to 0.1 s.)
        for clients in (1, 3):
            with self.subTest(clients=clients):
                answered, unanswered = {}, {}

                def send():
                    got, missed = self.held_calls(clients)
                    answered.update(got)
                    unanswered.update(missed)

                self.flood(send, parsed=True, tail=clients == 1)
                # Each call is answered: refused by its handler, which holds
                # nothing of it, or by the gate.
                self.assertEqual(answered, {n: 56 for n in range(clients)},
                                 "streams of each client that got no answer within 2 minutes of the agent "
                                 "reading them: %s" % unanswered)

    def parsed_calls(self, body, *extra):
        """One client (one address, one connection at a time) makes ImageInfer
        calls of one message `body` each, one after another, 20 at a time,
        each ended by its client after its message, for SECONDS: how many
        were answered, and how many of them refused by the gate for its
        client's share of the agent's parsing."""
        deadline = time.time() + self.SECONDS
        counts = {"answered": 0, "refused": 0}
        while time.time() < deadline:
            c = h2.Connection(self.agent.port, source="127.0.5.50", timeout=60)
            c.sock.settimeout(5)
            waiting = []
            try:
                while time.time() < deadline and not c.closed:
                    while len(waiting) < 20:
                        stream = c.open(h2.IMAGE_INFER, *extra)
                        if not c.send(stream, body, end=True):
                            break
                        waiting.append(stream)
                    if not c.read():
                        break
                    for stream in [s for s in waiting if s in c.ended]:
                        waiting.remove(stream)
                        counts["answered"] += 1
                        counts["refused"] += "its share of the agent's work of parsing" in \
                            c.ended[stream][0].get("grpc-message", "")
            except OSError:
                pass  # the agent ended the connection: a new one follows
            finally:
                c.close()
        return counts

    def test_image_calls_of_messages_that_parse_into_many_objects_one_after_another(self):
        # What parsing costs is shared by client: one client's calls are
        # refused past its share, and the others' are served at their pace.
        cases = (("plain", h2.message(len(self.MANY_OBJECTS), self.MANY_OBJECTS), ()),
                 ("gzip", self.compressed(self.MANY_OBJECTS), (("grpc-encoding", "gzip"),)))
        for name, body, extra in cases:
            with self.subTest(name):
                counts = {}
                self.flood(lambda: counts.update(self.parsed_calls(body, *extra)), parsed=True)
                self.assertGreater(counts["refused"], 0, counts)

    def test_compressed_image_calls(self):
        # 16 connections of one address, each making ImageInfer calls one
        # after another, each of one gzip'd image of 4 MiB (4 kB on the
        # wire) for a pipeline that is not there: each is expanded, charged
        # and parsed, and answered.
        source = "127.0.5.31"
        req = pb.InferenceReq(id="none")
        img = req.infer_data.images.images.add(id=1, format=pb.RGBA, size=4 << 20)
        img.resolution.width = img.resolution.height = 1024
        img.buf.bBuf.value = bytes(4 << 20)
        body = self.compressed(req.SerializeToString())
        gz = ("grpc-encoding", "gzip")
        answered = []
        deadline = time.time() + self.SECONDS

        def one():
            c = h2.Connection(self.agent.port, source=source, timeout=60)
            done = 0
            try:
                while time.time() < deadline and not c.closed:
                    stream = c.open(h2.IMAGE_INFER, gz)
                    c.send(stream, body, end=True)
                    while stream not in c.ended and stream not in c.data and c.read():
                        pass
                    if stream in c.data:
                        done += 1
                        if stream not in c.ended:
                            c.send_frame(h2.RST_STREAM, 0, stream, struct.pack(">I", 8))
            except OSError:
                pass
            finally:
                c.close()
                answered.append(done)

        def send():
            threads = [threading.Thread(target=one) for _ in range(16)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)

        self.flood(send)
        self.assertGreater(sum(answered), 16, answered)


class LargeCompressedImageTest(unittest.TestCase):
    """One client's gzip'd images of 192 MiB, beside another client's
    AgentStatus, on an agent of their own (what they leave in the
    allocators' arenas would count against the floods after them).
    bench_agent_flood_probe runs it with the floods, holding the prober's
    median to 0.02 s and its 99th percentile to 0.1 s."""

    # FloodTest's set-up (an agent of the class's own), flood and message.
    setUpClass = FloodTest.__dict__["setUpClass"]
    tearDownClass = FloodTest.__dict__["tearDownClass"]
    flood = FloodTest.flood
    compressed = FloodTest.__dict__["compressed"]

    def test_compressed_images_of_192_mib(self):
        # One client's ImageInfer calls, one after another, each of one
        # gzip'd 8192x6144 RGBA image (192 MiB of pixels, 190 kB on the
        # wire) for a pipeline that is not there: each is expanded in the
        # gate's turns, parsed by gRPC as a plain message and answered, and
        # costs another client's AgentStatus no more than a plain one does.
        req = pb.InferenceReq(id=h.AGENT_ID + "-1")
        img = req.infer_data.images.images.add(id=1, format=pb.RGBA, size=192 << 20)
        img.resolution.width = 8192
        img.resolution.height = 6144
        img.buf.bBuf.value = bytes(192 << 20)
        body = self.compressed(req.SerializeToString())
        del req, img
        answered = []

        def send():
            c = h2.Connection(self.agent.port, source="127.0.5.32", timeout=120)
            try:
                for _ in range(3):
                    stream = c.open(h2.IMAGE_INFER, ("grpc-encoding", "gzip"))
                    c.send(stream, body, end=True)
                    while stream not in c.ended and c.read():
                        pass
                    reply = c.data.get(stream, b"")
                    answered.append(pb.InferenceRes.FromString(reply[5:]).status.message if len(reply) > 5 else
                                    c.ended.get(stream))
            finally:
                c.close()

        # What one such message costs at once: its 192 MiB in gRPC, what
        # gRPC's parse of it builds, and its handler's copy of the image,
        # and the allocators' own (AddressSanitizer's).
        self.flood(send, tight=True, peak_bound=1024)
        self.assertEqual(len(answered), 3, answered)
        for message in answered:
            self.assertIn("There is no pipeline", str(message), answered)


class CompressedImagesTest(unittest.TestCase):
    """A grpcio channel with gzip compression is served as a plain one is:
    a compressed message is charged what it expands to, not the most its
    method may take."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.agent = h.hooks_agent(cls.files, env=ASAN_ENV)
        cls.public_id = cls.agent.create(h.sample_pipeline(cls.files.url, name="gzip_images", image=True)) \
            .first["pipeline"]["id"]

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def requests(self, side, count):
        """`count` requests of one side x side PNG image each."""
        out = []
        for n in range(count):
            req = pb.InferenceReq(id=self.public_id)
            data = h.png(side, side, seed=n)
            img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(data))
            img.resolution.width = img.resolution.height = side
            img.buf.bBuf.value = data
            out.append(req)
        return out

    def call(self, channel, requests):
        """One ImageInfer call of `requests`, ended by the client once each
        is answered (a session lasts until its pipeline stops): the code
        names of the replies, or the call's status code and details when it
        failed."""
        call = rpc.InferServiceStub(channel).ImageInfer(iter(requests), timeout=300)
        replies = []
        try:
            for res in call:
                replies.append(pb.ResStatus.Code.Name(res.status.code))
                if len(replies) == len(requests):
                    call.cancel()
            return replies
        except grpc.RpcError as err:
            if err.code() == grpc.StatusCode.CANCELLED and len(replies) == len(requests):
                return replies
            return replies + [err.code().name, err.details()]

    def test_gzip_image_calls_are_served(self):
        options = [("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)]
        with grpc.insecure_channel(self.agent.target, options=options, compression=grpc.Compression.Gzip) as ch:
            # Ten calls of three 64x64 images, one after another.
            small = self.requests(64, 3)
            outcomes = [self.call(ch, small) for _ in range(10)]
            self.assertEqual(outcomes, [["OK"] * 3] * 10)
            # Three calls at once of two 1024x1024 images.
            large = self.requests(1024, 2)
            together = threading.Barrier(3)
            outcomes = [None] * 3

            def one(n):
                together.wait(60)
                outcomes[n] = self.call(ch, large)

            threads = [threading.Thread(target=one, args=(n,)) for n in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            self.assertEqual(outcomes, [["OK"] * 2] * 3)


if __name__ == "__main__":
    unittest.main()
