"""Every session ends, and says what its client did not get, against the
running agent: a call whose client has half-closed ends once each image it
sent is answered or refused; a call that sends nothing and goes idle gets its
last message, and so does one without a session; a hook file whose import
never returns, or fails, ends the sessions of its pipeline and gives back
their calls, and requests waiting for a run's start when the pipeline is
unloaded go unanswered (counted), not refused; a request past the run's end
is taken up to the run's total and the run still ends, also when RESTful
requests come for it at once (every taken image is posted, then one final
state); refusals name the images they cover and come after the answers of
earlier requests; a RESTful request refused at a failed start posts
nothing; and a temporary pipeline whose stop outlasts its call is unloaded
once it stops.

Answers are checked by content: every image is a solid grey of its own, and
the sample network's first detection has the picture's mean brightness as
its confidence."""
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
import session_test as st  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from session_test import ImageCall, close_calls  # noqa: E402

IDLE_MS = 3000
LONG_IDLE_MS = 20000
SIDE = 32

# Served with the sample hooks and the session tests' ones.
END_HOOKS = b'''

def coded_50ms(obj, frame):
    """detections, 50 ms a frame, every detection labelled with the code its
    get_object parameter carries: an answer says which pipeline made it."""
    time.sleep(0.05)
    out = detections(obj, frame)
    if "detect" in out:
        det = out["detect"][0].view(np.float32).reshape(-1, 6).copy()
        det[:, 0] = float(obj["param"])
        out["detect"] = _buffer(det)
    return out
'''


def grey(image_id):
    """The grey level of image `image_id`: one of its own for ids 0-223."""
    return 16 + (image_id * 37) % 224


def solid_png(level):
    rows = (b"\x00" + bytes([level]) * (SIDE * 3)) * SIDE

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def grey_request(public_id, *ids):
    """One request holding the images `ids`, each its own grey."""
    req = pb.InferenceReq(id=public_id)
    for n in ids:
        data = solid_png(grey(n))
        img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(data))
        img.resolution.width = img.resolution.height = SIDE
        img.buf.bBuf.value = data
    return req


def right_answer(meta_data):
    """The image id of an answer, after checking that it is that image's:
    its first detection's confidence is the image's grey."""
    meta = json.loads(meta_data)
    confidence = meta["detections"][0]["confidence"]
    assert abs(confidence - grey(meta["id"]) / 255.0) < 1e-3, \
        "image %d was answered with confidence %f, its grey is %f" % (meta["id"], confidence, grey(meta["id"]) / 255.0)
    return meta["id"]


def answered_ids(replies):
    return [right_answer(r.infer_results[0].meta_data) for r in replies if r.infer_results]


def refusals(replies):
    return [r for r in replies if not r.infer_results and r.infer_state != pb.STREAM_EOS
            and r.status.code != pb.ResStatus.OK]


def last_messages(replies):
    return [r for r in replies if r.infer_state == pb.STREAM_EOS]


def unanswered(replies):
    return sum(int(m) for r in last_messages(replies)
               for m in re.findall(r"(\d+) images were not answered", r.status.message))


def last_message_of(replies):
    """The state and status code names of the last of `replies`, which
    should be the call's last message; None when there is no reply."""
    if not replies:
        return None
    last = replies[-1]
    return pb.InferState.Name(last.infer_state), pb.ResStatus.Code.Name(last.status.code)


def system_keys(pipeline, **values):
    system = pipeline["graph"]["sections"][0]["elements"]
    system[:] = [e for e in system if e["key"] not in values] + h.elements(values.items())
    return pipeline


def final_states(receiver, path, timeout=60):
    """The final states posted to `receiver` under `path` (a callback URL's
    path), once there is one and 1 s more (for a second one); [] when none
    came within `timeout` s."""
    def finals():
        return [p.json for p in receiver.recorded("POST", path + "/metadata/") if "state" in (p.json or {})]
    deadline = time.monotonic() + timeout
    while not finals() and time.monotonic() < deadline:
        time.sleep(0.05)
    if finals():
        time.sleep(1)
    return finals()


def restful_at_once(channel, public_id, cb, requests):
    """Sends the RestfulInfer requests of `requests` (each a tuple of image
    ids) at the same moment, each from a thread of its own, to post to `cb`:
    [(ids, answer)] in the order given."""
    barrier = threading.Barrier(len(requests))
    answers = [None] * len(requests)

    def send(n, ids):
        req = grey_request(public_id, *ids)
        req.infer_data.infer_cb.url = cb
        barrier.wait(60)
        answers[n] = rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)
    threads = [threading.Thread(target=send, args=(n, ids)) for n, ids in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    assert all(a is not None for a in answers), "a RestfulInfer call did not return: %s" % answers
    return list(zip(requests, answers))


def held_start(pipeline):
    """`pipeline` (a sample_pipeline) whose generic stage gets its object
    from get_object_held (HookImportTest.HELD_START): its run's start lasts
    while the test's hold does."""
    for section in pipeline["graph"]["sections"]:
        for element in section.get("py_elements", []):
            if section["name"] == "Generic" and element["key"] == "get_object":
                element["method"] = "get_object_held"
    return pipeline


def broken_png_request(public_id, image_id):
    """A request of one PNG whose header is sound (so it is taken in and
    charged) and whose pixels cannot be decoded."""
    req = grey_request(public_id, image_id)
    image = req.infer_data.images.images[0]
    data = bytearray(image.buf.bBuf.value)
    idat = data.index(b"IDAT") + 4
    data[idat:idat + 16] = b"\xff" * 16
    image.buf.bBuf.value = bytes(data)
    return req


def listen_overflows():
    """The host's count of connections dropped because a listening socket's
    queue was full (TcpExt ListenOverflows), or None when it cannot be read."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for keys, values in zip(lines[::2], lines[1::2]):
        if keys.startswith("TcpExt:"):
            keys, values = keys.split(), values.split()
            return int(values[keys.index("ListenOverflows")]) if "ListenOverflows" in keys else None
    return None


class HoldingReceiver:
    """An HTTP receiver on 127.0.0.1 that answers each post at once and
    closes its connection, keeping each request (h.Request) in `requests`.
    After the `hold_after`-th post whose JSON has an "id" (a result) it
    holds the next connection: its queue of connections (one long) is
    filled, so that the kernel drops the next connection's first SYN and the
    sender tries again a second later, before it has sent a byte. `held` is
    set once that SYN was dropped, and the queue is free again then."""

    def __init__(self, hold_after):
        self.hold_after = hold_after
        self.requests = []
        self.held = threading.Event()
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:")), 0)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        method, path = lines[0].split(" ")[:2]
        return h.Request(method, path, body)

    def _serve(self):
        results = 0
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                request = self._read(conn)
                if request is None:
                    continue
                with self.lock:
                    self.requests.append(request)
                results += "id" in (request.json or {})
                plug = None
                if results == self.hold_after and not self.held.is_set():
                    # Fills the queue before the sender hears the answer.
                    plug = socket.create_connection(("127.0.0.1", self.port))
                    before = listen_overflows()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
            if plug is not None:
                deadline = time.monotonic() + 30
                while listen_overflows() == before and time.monotonic() < deadline:
                    time.sleep(0.002)
                if listen_overflows() != before:
                    self.held.set()
                with plug:
                    queued, _ = self.sock.accept()
                    queued.close()

    def recorded(self, prefix):
        with self.lock:
            return [r for r in self.requests if r.path.startswith(prefix)]

    def close(self):
        self.closed = True
        self.sock.close()
        self.thread.join(30)


class SessionEndTest(unittest.TestCase):
    """One agent with a short idle time for the class."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += st.EXTRA_HOOKS + END_HOOKS
        cls.addClassCleanup(cls.files.close)
        # The gate's stall bound well past any wait of these tests: a call
        # ends as its -idle_ms says, however slowly a busy host runs the
        # pipeline (a call whose answers wait is otherwise reset by the
        # gate after -connection_idle_ms, which is no idle end).
        cls.agent = h.hooks_agent(cls.files, "-idle_ms", str(IDLE_MS), "-connection_idle_ms", "900000")
        cls.addClassCleanup(cls.agent.close)

    create = st.SessionTest.create
    channel = st.SessionTest.channel

    def image_pipeline(self, name, **kw):
        return self.create(h.sample_pipeline(self.files.url, name=name, image=True, **kw))

    # ---- half-closed calls ---------------------------------------------------

    def test_a_half_closed_call_ends_once_its_images_are_answered(self):
        # At 200 ms an image, the half-close comes before any answer, while
        # images are in the pipeline, or after every answer.
        public_id = self.image_pipeline("halfclose", hook="paced_200ms")
        for first, when in ((0, "at once"), (10, "in flight"), (20, "after the answers")):
            with self.subTest(when=when):
                call = ImageCall(self.channel(), public_id)
                try:
                    for n in range(first, first + 3):
                        call.feed.put(grey_request(public_id, n))
                    if when == "in flight":
                        self.assertTrue(call.wait(lambda c: len(c.results()) >= 1 or c.ended()), call.replies)
                    elif when == "after the answers":
                        self.assertTrue(call.wait(lambda c: len(c.results()) == 3 or c.ended()), call.replies)
                    call.feed.put(None)  # the half-close
                    self.assertTrue(call.wait(lambda c: c.ended(), timeout=60),
                                    "the call is open 60 s after its half-close: %s" % call.replies)
                finally:
                    call.close()
                self.assertEqual(call.code, grpc.StatusCode.OK, call.replies[-1:])
                self.assertEqual(answered_ids(call.replies), list(range(first, first + 3)))
                last = call.replies[-1]
                self.assertEqual((last.infer_state, last.status.code), (pb.STREAM_EOS, pb.ResStatus.OK), last)
                self.assertNotIn("not answered", last.status.message)

    def test_half_closed_calls_give_their_long_calls_back(self):
        public_id = self.image_pipeline("halfshare")
        channel = self.channel()
        calls = [ImageCall(channel, public_id) for _ in range(60)]
        try:
            for n, call in enumerate(calls):
                call.feed.put(grey_request(public_id, n))
                call.feed.put(None)
            for call in calls:
                self.assertTrue(call.wait(lambda c: c.ended(), timeout=120), "a call is open: %s" % call.replies)
        finally:
            close_calls(None, *calls)
        served = [c for c in calls if c.code == grpc.StatusCode.OK]
        for n, call in enumerate(calls):
            if call.code == grpc.StatusCode.OK:
                self.assertEqual(answered_ids(call.replies), [n])
                self.assertEqual(last_messages(call.replies)[-1].status.code, pb.ResStatus.OK, call.replies)
            else:  # past the client's share while the others were open
                self.assertEqual(call.code, grpc.StatusCode.RESOURCE_EXHAUSTED)
        self.assertGreaterEqual(len(served), 56)
        # The share is the client's again: a further call is served.
        call = ImageCall(channel, public_id)
        try:
            call.feed.put(grey_request(public_id, 100))
            call.feed.put(None)
            self.assertTrue(call.wait(lambda c: c.ended(), timeout=60), call.replies)
        finally:
            call.close()
        self.assertEqual((call.code, answered_ids(call.replies)), (grpc.StatusCode.OK, [100]), call.replies)

    def test_a_half_closed_call_whose_client_takes_no_answer_is_ended_as_idle(self):
        # Answers of 1 MiB that the client does not read: more than its
        # windows hold. The client sees its call's end only once it reads
        # again; the agent's log tells when the agent ended it.
        # The call is not idle while its images are in the pipeline, which
        # a busy host may take minutes to run through: the wait allows it.
        public_id = self.image_pipeline("halfidle", hook="with_frame", frame_bytes=1 << 20)
        ended_line = "The ImageInfer call is ended"
        before = self.agent.log_text().count(ended_line)
        call = ImageCall(self.channel(), public_id)
        try:
            call.reading.clear()
            for n in range(64):
                call.feed.put(grey_request(public_id, n))
            call.feed.put(None)
            deadline = time.monotonic() + IDLE_MS / 1000.0 + 300
            while self.agent.log_text().count(ended_line) == before and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertGreater(self.agent.log_text().count(ended_line), before,
                               "a half-closed call that reads nothing was not ended; the agent's log ends:\n" +
                               self.agent.log_text()[-3000:])
            call.reading.set()
            self.assertTrue(call.wait(lambda c: c.ended(), timeout=60), len(call.replies))
        finally:
            call.close()
        # The idle end tells the session, whose last message goes out after
        # the answers it has written; the call is cancelled if that message
        # is not taken within the agent's tell time. On a quick machine gRPC
        # takes every answer and the last message into its buffers in time,
        # and the call then ends OK once the client has read them all: every
        # answer and the STREAM_EOS, nothing lost.
        if call.code == grpc.StatusCode.OK:
            self.assertEqual(answered_ids(call.replies), list(range(64)), len(call.replies))
            self.assertEqual(len(last_messages(call.replies)), 1, call.replies[-1:])
        else:
            self.assertEqual(call.code, grpc.StatusCode.CANCELLED)

    # ---- a call without a session ----------------------------------------------

    def test_an_idle_call_without_a_session_gets_its_last_message(self):
        public_id = self.image_pipeline("idlenothing")
        for name, requests in (("sends nothing", []), ("sends a refused request", [pb.InferenceReq(id=public_id)])):
            with self.subTest(name):
                call = ImageCall(self.channel(), public_id)
                try:
                    for req in requests:
                        call.feed.put(req)
                    self.assertTrue(call.wait(lambda c: c.ended(), timeout=IDLE_MS / 1000.0 + 60), call.replies)
                finally:
                    call.close()
                self.assertEqual(call.code, grpc.StatusCode.CANCELLED)
                self.assertEqual(len(refusals(call.replies)), len(requests), call.replies)
                self.assertEqual(last_message_of(call.replies), ("STREAM_EOS", "OK"), call.replies)
                self.assertIn("(-idle_ms)", call.replies[-1].status.message)

    def test_a_half_closed_call_without_a_session_ends_with_its_last_message(self):
        # No image of these calls reaches the pipeline: the client sends
        # nothing, or images refused before (an image of size 0, a request
        # with no image); each call still ends with its last message, which
        # has nothing to count.
        public_id = self.image_pipeline("halfnothing")
        empty = grey_request(public_id, 3)
        empty.infer_data.images.images[0].size = 0
        for name, requests in (("sends nothing", []), ("sends refused requests", [empty, pb.InferenceReq(id=public_id)])):
            with self.subTest(name):
                call = ImageCall(self.channel(), public_id)
                try:
                    for req in requests:
                        call.feed.put(req)
                    call.feed.put(None)
                    self.assertTrue(call.wait(lambda c: c.ended(), timeout=60), call.replies)
                finally:
                    call.close()
                self.assertEqual(call.code, grpc.StatusCode.OK, call.replies)
                self.assertEqual(len(refusals(call.replies)), len(requests), call.replies)
                self.assertEqual(last_message_of(call.replies), ("STREAM_EOS", "OK"), call.replies)
                self.assertEqual(len(last_messages(call.replies)), 1, call.replies)
                self.assertNotIn("not answered", call.replies[-1].status.message)

    # ---- the run's end -----------------------------------------------------------

    def test_a_request_past_the_runs_end_is_taken_up_to_its_total_and_the_run_ends(self):
        # 10 images in all; four requests of three. The paced hook keeps the
        # answers of the third request in the pipeline when the fourth comes.
        public_id = self.create(system_keys(
            h.sample_pipeline(self.files.url, name="pastend", image=True, hook="paced_200ms"), time=5, iter_num=2))
        call = ImageCall(self.channel(), public_id)
        try:
            for first in range(0, 12, 3):
                call.feed.put(grey_request(public_id, first, first + 1, first + 2))
            call.feed.put(None)
            self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(), timeout=120),
                            "the run did not end: %s" % call.replies[-3:])
        finally:
            call.close()
        self.assertEqual(answered_ids(call.replies), list(range(10)))
        refused = refusals(call.replies)
        self.assertEqual(len(refused), 1, refused)
        message = refused[0].status.message
        self.assertIn("10, 11", message)
        self.assertIn("2 of the request's 3 images", message)
        self.assertIn("takes 10 images in all", message)
        # The refusal follows every answer of the earlier requests.
        order = [r.infer_results[0].meta_data if r.infer_results else "refusal" for r in call.replies]
        self.assertGreater(order.index("refusal"), max(i for i, o in enumerate(order) if o != "refusal"
                                                        and json.loads(o)["id"] < 9), order)
        last = last_messages(call.replies)[-1]
        self.assertEqual((last.status.code, unanswered(call.replies)), (pb.ResStatus.OK, 0), last)
        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")

    def test_the_calls_last_message_follows_every_refusal(self):
        # The pipeline's end (its passes done, an unload) comes while the
        # call is open: an image sent after it is refused, and the call's
        # STREAM_EOS, its last message, comes after that refusal, once the
        # client has sent all, or once the call is ended as idle.
        # An agent of its own, whose idle bound is well past the pipeline's
        # end and the unload on a busy host: with the class's 3 s the call
        # could be ended as idle before the image is sent, which leaves
        # nothing to refuse.
        self.agent = h.hooks_agent(self.files, "-idle_ms", str(LONG_IDLE_MS), "-connection_idle_ms", "900000")
        self.addCleanup(self.agent.close)
        for end, half_close in (("passes", True), ("unload", True), ("passes", False)):
            with self.subTest(end=end, half_close=half_close):
                public_id = self.create(system_keys(h.sample_pipeline(
                    self.files.url, name="eoslast%s%d" % (end, half_close), image=True), time=2, iter_num=1))
                call = ImageCall(self.channel(), public_id)
                try:
                    call.feed.put(grey_request(public_id, 0, 1) if end == "passes" else grey_request(public_id, 0))
                    answers = 2 if end == "passes" else 1
                    self.assertTrue(call.wait(lambda c: len(c.results()) == answers or c.ended()), call.replies)
                    if end == "passes":
                        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")
                    else:
                        self.assertEqual(self.agent.client("unload", public_id).code(), "OK")
                    self.assertFalse(call.ended() or last_messages(call.replies),
                                     "the call ended before the image was sent: %s" % call.replies)
                    call.feed.put(grey_request(public_id, 5))
                    self.assertTrue(call.wait(lambda c: bool(refusals(c.replies)) or c.ended(), timeout=60),
                                    "the image sent after the pipeline's end was not refused: %s" % call.replies)
                    if half_close:
                        call.feed.put(None)
                    self.assertTrue(call.wait(lambda c: c.ended(), timeout=LONG_IDLE_MS / 1000.0 + 60), call.replies)
                finally:
                    call.close()
                kinds = ["answer" if r.infer_results else "end" if r.infer_state == pb.STREAM_EOS else "refusal"
                         for r in call.replies if r.infer_state != pb.HEARTBEAT]
                self.assertEqual(kinds, ["answer"] * answers + ["refusal", "end"],
                                 "the call's STREAM_EOS is not its last message, after every refusal: %s"
                                 % call.replies)
                self.assertEqual(answered_ids(call.replies), list(range(answers)))
                self.assertIn("the request's image is refused: 5", refusals(call.replies)[0].status.message)
                self.assertIn("has been unloaded" if end == "unload" else "has done its passes",
                              refusals(call.replies)[0].status.message)
                last = call.replies[-1]
                self.assertEqual(last.status.code, pb.ResStatus.OK, last)
                self.assertNotIn("not answered", last.status.message)
                if half_close:
                    self.assertEqual(call.code, grpc.StatusCode.OK)
                else:
                    self.assertIn("(-idle_ms)", last.status.message)
                    self.assertEqual(call.code, grpc.StatusCode.CANCELLED)

    def test_a_request_for_another_or_an_unknown_pipeline_is_refused_alone(self):
        # One call feeds one pipeline: a request naming another live
        # pipeline, one that is not there, or no pipeline id, is refused
        # alone, naming its image, and every other image of the call is
        # answered with its own answer; the call then ends with its
        # STREAM_EOS, which finds nothing unanswered.
        own = self.image_pipeline("ownpipe")
        other = self.image_pipeline("otherpipe")
        unknown = own.rsplit("-", 1)[0] + "-1"
        cases = [("another", [(own, 1), (other, 2), (own, 3), (own, 4)]),
                 ("unknown first", [(unknown, 5), (own, 6), (own, 7)]),
                 ("unknown between", [(own, 8), (unknown, 9), (own, 10)]),
                 ("no pipeline id", [(own, 11), ("nodash", 12), (own, 13)])]
        for pause in (0, 0.2):  # the client's pace between its requests
            for name, requests in cases:
                with self.subTest(case=name, pause=pause):
                    call = ImageCall(self.channel(), own)
                    try:
                        for pipeline, n in requests:
                            call.feed.put(grey_request(pipeline, n))
                            time.sleep(pause)
                        call.feed.put(None)
                        self.assertTrue(call.wait(lambda c: c.ended(), timeout=120), call.replies)
                    finally:
                        call.close()
                    mine = [n for pipeline, n in requests if pipeline == own]
                    refused = [n for pipeline, n in requests if pipeline != own]
                    self.assertEqual(call.code, grpc.StatusCode.OK, call.replies)
                    self.assertEqual(sorted(answered_ids(call.replies)), mine,
                                     "images of the call's own pipeline went unanswered: %s" % call.replies)
                    messages = [r.status.message for r in refusals(call.replies)]
                    self.assertEqual(len(messages), len(refused), call.replies)
                    for n, message in zip(refused, messages):
                        self.assertIn("the request's image is refused: %d" % n, message)
                    self.assertEqual(len(last_messages(call.replies)), 1, call.replies)
                    self.assertEqual(last_message_of(call.replies), ("STREAM_EOS", "OK"), call.replies)
                    self.assertEqual(unanswered(call.replies), 0, call.replies)

    def test_a_restful_session_past_the_runs_end_gets_its_final_post(self):
        public_id = self.create(system_keys(
            h.sample_pipeline(self.files.url, name="restpastend", image=True), time=5, iter_num=2))
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            channel = self.channel()
            answers = []
            for ids in [(0, 1, 2), (3, 4, 5), (6, 7, 8), (9, 10, 11), (12,)]:
                req = grey_request(public_id, *ids)
                req.infer_data.infer_cb.url = receiver.url + "/cb"
                answers.append(rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120))
            self.assertEqual([a.status.code for a in answers[:3]], [pb.ResStatus.OK] * 3, answers)
            self.assertNotEqual(answers[3].status.code, pb.ResStatus.OK, answers[3])
            self.assertIn("10, 11", answers[3].status.message)
            self.assertNotEqual(answers[4].status.code, pb.ResStatus.OK, answers[4])
            self.assertIn("the request's image is refused: 12", answers[4].status.message)

            def final():
                return [p.json for p in receiver.recorded("POST", "/cb/metadata/") if "state" in (p.json or {})]
            deadline = time.time() + 120
            while not final() and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(final(), "no final state was posted: %s" % receiver.paths()[-3:])
            posts = [p.json for p in receiver.recorded("POST", "/cb/metadata/") if "id" in (p.json or {})]
        self.assertEqual(sorted(p["id"] for p in posts), list(range(10)))
        for post in posts:
            self.assertAlmostEqual(post["detections"][0]["confidence"], grey(post["id"]) / 255.0, places=3)
        self.assertEqual(final()[-1]["state"], "stream_eos")
        self.assertEqual(final()[-1].get("unanswered", 0), 0)

    def test_concurrent_restful_requests_at_the_runs_total_have_every_taken_image_posted(self):
        # Three requests of three images at once for a run of six: two are
        # taken, one is refused, and however their hand-over interleaves
        # every taken image's result is posted, then one final state. Each
        # round is a pipeline of its own whose hook labels every detection
        # with the round's code; the first round that loses a post fails.
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            channel = self.channel()
            for round_ in range(12):
                code = 7 + round_
                public_id = self.create(system_keys(h.sample_pipeline(
                    self.files.url, name="restconc%d" % round_, image=True, hook="coded_50ms", frame_bytes=code),
                    time=3, iter_num=2))
                cb = receiver.url + "/r%d" % round_
                answers = restful_at_once(channel, public_id, cb, [(0, 1, 2), (3, 4, 5), (6, 7, 8)])
                taken = [ids for ids, a in answers if a.status.code == pb.ResStatus.OK]
                refused = [(ids, a) for ids, a in answers if a.status.code != pb.ResStatus.OK]
                self.assertEqual((len(taken), len(refused)), (2, 1), "round %d: %s" % (round_, answers))
                ids, answer = refused[0]
                self.assertIn("the request's 3 images are refused: %s" % ", ".join(map(str, ids)),
                              answer.status.message)
                finals = final_states(receiver, cb[len(receiver.url):])
                self.assertTrue(finals, "round %d: no final state was posted to %s; the receiver's last "
                                "requests: %s" % (round_, cb, receiver.paths()[-5:]))
                posts = [p.json for p in receiver.recorded("POST", cb[len(receiver.url):] + "/metadata/")
                         if "id" in (p.json or {})]
                self.assertEqual(sorted(p["id"] for p in posts), sorted(n for t in taken for n in t),
                                 "round %d: posts %s, final states %s" % (round_, posts, finals))
                for post in posts:
                    self.assertAlmostEqual(post["detections"][0]["confidence"], grey(post["id"]) / 255.0, places=3)
                    self.assertEqual(float(post["detections"][0]["label_id"]), code, post)
                self.assertEqual([(f["state"], f.get("unanswered", 0)) for f in finals], [("stream_eos", 0)],
                                 "round %d" % round_)

    def test_a_replaced_sessions_final_state_is_posted_before_it_goes(self):
        # A stream session ends with its stream; its final state's
        # connection is held a second (its first SYN dropped). A new
        # RESTful request takes the session's place meanwhile: the ended
        # session is let finish, and its final state still arrives.
        if listen_overflows() is None:
            self.skipTest("the host's TcpExt ListenOverflows count cannot be read")
        public_id = self.create(h.sample_pipeline(self.files.url, name="replaced"))
        internal = public_id.rsplit("-", 1)[1]
        receiver = HoldingReceiver(h.CLIP_FRAMES)
        self.addCleanup(receiver.close)
        channel = self.channel()
        req = pb.InferenceReq(id=public_id)
        req.infer_data.stream.url = "rtmp://127.0.0.1/live/replaced"
        req.infer_data.infer_cb.url = receiver.url + "/first"
        answer = rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)
        self.assertEqual(answer.status.code, pb.ResStatus.OK, answer)
        self.assertTrue(receiver.held.wait(120), "the final state's connection was not held: %s"
                        % [r.path for r in receiver.requests[-3:]])
        req.infer_data.infer_cb.url = receiver.url + "/second"
        answer = rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)
        self.assertEqual(answer.status.code, pb.ResStatus.OK,
                         "the new session did not take the ended one's place: %s" % answer)
        self.assertTrue(h.wait_for(lambda: len(receiver.recorded("/second/metadata/")) == h.CLIP_FRAMES + 1,
                                   timeout=120), len(receiver.recorded("/second/")))
        first = [r.json for r in receiver.recorded("/first/metadata/" + internal)]
        self.assertEqual([f for f in first if "state" in f], [{"pipline_id": internal, "state": "stream_eos"}],
                         "the replaced session's final state was not posted")
        self.assertEqual(len(first), h.CLIP_FRAMES + 1)
        self.assertIn("state", first[-1])

    def test_a_refusal_names_its_images_and_follows_the_earlier_answers(self):
        public_id = self.create(system_keys(
            h.sample_pipeline(self.files.url, name="refusalorder", image=True, hook="paced_200ms"), time=3))
        call = ImageCall(self.channel(), public_id)
        try:
            call.feed.put(grey_request(public_id, 0, 1, 2))
            call.feed.put(grey_request(public_id, 3, 4))  # the pass has its three
            call.feed.put(grey_request(public_id, 5))
            call.feed.put(None)
            self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(), timeout=120),
                            call.replies)
        finally:
            call.close()
        kinds = ["answer" if r.infer_results else "refusal" if r in refusals(call.replies) else "other"
                 for r in call.replies]
        self.assertEqual(kinds[:5], ["answer"] * 3 + ["refusal"] * 2, call.replies)
        self.assertEqual(answered_ids(call.replies), [0, 1, 2])
        messages = [r.status.message for r in refusals(call.replies)]
        self.assertIn("the request's 2 images are refused: 3, 4", messages[0])
        # A request of one image is named too.
        self.assertIn("the request's image is refused: 5", messages[1])
        for message in messages:
            self.assertIn("takes no more images", message)


class HookImportTest(unittest.TestCase):
    """Hook files whose import never returns, or fails."""

    HANGS = (b"\nimport os as _os, time as _t\n"
             b"open('/tmp/quor_importing_%d' % _os.getpid(), 'w').close()\n"
             b"_end = _t.time() + 600\n"
             b"while _os.path.exists('/tmp/quor_import_hold_%d' % _os.getpid()) and _t.time() < _end:\n"
             b"    _t.sleep(0.05)\n")

    BROKEN = b"\nraise RuntimeError('this hook file is broken')\n"

    # A get-object hook that returns once the test's hold is over (_hold of
    # the sample hooks: /tmp/sorv_hold_<pid>, marking its entry).
    HELD_START = b'''

def get_object_held(param=""):
    _hold()
    return get_object(param)
'''

    @staticmethod
    def files_and_agent(hooks_tail, flags, cleanup):
        """A files server whose agent_hooks.py ends with `hooks_tail` (and
        other_hooks.py without it), and an agent of `flags` for it, each
        closed by `cleanup`."""
        files = h.model_server()
        cleanup(files.close)
        plain = files.files["/hooks/agent_hooks.py"]
        files.files["/hooks/agent_hooks.py"] = plain + hooks_tail
        files.files["/hooks/other_hooks.py"] = plain
        agent = h.hooks_agent(files, *flags)
        cleanup(agent.close)
        return files, agent

    def agent_with(self, hooks_tail, *flags):
        return self.files_and_agent(hooks_tail, flags, self.addCleanup)

    @classmethod
    def shared_agent(cls, hooks_tail, *flags):
        """agent_with's files and agent, made once for the class's tests that
        ask for the same: for hook files that are imported whole or fail
        each time (an import that hangs is shared by the pipelines of the
        same bytes, and needs an agent of its own)."""
        key = (hooks_tail,) + flags
        shared = cls.__dict__.get("_shared")
        if shared is None:
            shared = cls._shared = {}
            cls.addClassCleanup(lambda: cls.__dict__.get("_shared", {}).clear())
        if key not in shared:
            shared[key] = cls.files_and_agent(hooks_tail, flags, cls.addClassCleanup)
        return shared[key]

    def other_pipeline(self, files, agent):
        r = agent.create(h.other_hooks_pipeline(files.url))
        self.assertEqual(r.code(), "OK", r)
        return r.first["pipeline"]["id"]

    def serve_one(self, channel, pipeline, n, timeout):
        """Sends image `n` to `pipeline` and waits for its answer or the
        call's end: the call's replies."""
        call = ImageCall(channel, pipeline)
        try:
            call.feed.put(grey_request(pipeline, n))
            self.assertTrue(call.wait(lambda c: len(c.results()) == 1 or c.ended(), timeout=timeout), call.replies)
        finally:
            call.close()
        return call.replies

    def test_an_import_that_never_returns_ends_its_sessions_and_gives_their_calls_back(self):
        files, agent = self.agent_with(self.HANGS)
        pid = agent.proc.pid
        hold, importing = "/tmp/quor_import_hold_%d" % pid, "/tmp/quor_importing_%d" % pid
        open(hold, "w").close()
        for path in (hold, importing):  # the hold goes first: the agent can then stop
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        r = agent.create(h.sample_pipeline(files.url, name="hangs", image=True))
        self.assertEqual(r.code(), "OK", r)
        stuck = r.first["pipeline"]["id"]
        other = self.other_pipeline(files, agent)
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        # The healthy pipeline runs (its stages' threads are there) before
        # the agent's threads are counted.
        self.serve_one(channel, other, 6, 120)
        threads = agent.threads()
        # The client's whole share of long calls, each with one image; the
        # first call's two images start the run, and so the import.
        calls = [ImageCall(channel, stuck) for _ in range(56)]
        try:
            calls[0].feed.put(grey_request(stuck, 0))
            calls[0].feed.put(grey_request(stuck, 1))
            deadline = time.monotonic() + 120
            while not os.path.exists(importing) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(importing), "the hook file was never imported: %s" % calls[0].replies)
            for n, call in enumerate(calls[1:], 2):
                call.feed.put(grey_request(stuck, n))
            for call in calls:
                call.feed.put(None)  # each has sent all
            time.sleep(1)
            unloaded = time.monotonic()
            r = agent.client("unload", stuck, call_timeout=90, timeout=120)
            self.assertIn(r.code(), ("OK", "UNAVAILABLE"), r)
            for call in calls:
                self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(), timeout=60),
                                "a session was not ended %.0f s after the unload: %s"
                                % (time.monotonic() - unloaded, call.replies))
        finally:
            close_calls(None, *calls)
        sent = 57
        answered = sum(len(refusals(c.replies)) + unanswered(c.replies) for c in calls)
        self.assertEqual(answered, sent, [c.replies for c in calls][:2])
        for call in calls:
            self.assertEqual(answered_ids(call.replies), [])
        # Their calls are the client's again: a Create and an ImageInfer on
        # the healthy pipeline are served, and the calls' threads are back.
        r = agent.create(h.sample_pipeline(files.url, name="after", image=True,
                                           hooks_url=files.url + "/hooks/other_hooks.py"))
        self.assertNotEqual(r.code(), "RESOURCE_EXHAUSTED", r)
        replies = self.serve_one(channel, other, 7, 60)
        self.assertEqual(answered_ids(replies), [7], replies)
        deadline = time.monotonic() + 30
        while agent.threads() > threads + 15 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertLessEqual(agent.threads(), threads + 15)

    def test_a_stop_ends_the_wait_for_an_import_and_gives_the_pipelines_back(self):
        # Stream pipeline X starts the import of the hook file, which never
        # returns; image pipeline Y of the same file waits for that import.
        # X's client leaves, and X's stop ends its start: X is stopped, the
        # import goes on alone. Y's unload ends its wait and its session.
        # Their slots, threads and files are given back.
        files, agent = self.agent_with(self.HANGS, "-max_pipelines", "3")
        pid = agent.proc.pid
        hold, importing = "/tmp/quor_import_hold_%d" % pid, "/tmp/quor_importing_%d" % pid
        open(hold, "w").close()
        for path in (hold, importing):  # the hold goes first: the import then ends
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        other = self.other_pipeline(files, agent)
        self.serve_one(channel, other, 6, 120)
        threads = agent.threads()
        ids = {}
        for name, image in (("x", False), ("y", True)):
            r = agent.create(h.sample_pipeline(files.url, name="hangs_" + name, image=image))
            self.assertEqual(r.code(), "OK", r)
            ids[name] = r.first["pipeline"]["id"]
        req = pb.InferenceReq(id=ids["x"])
        req.infer_data.stream.url = "rtmp://127.0.0.1/live/hangs"
        stream = rpc.InferServiceStub(channel).StreamInfer(req, timeout=300)
        call = ImageCall(channel, ids["y"])
        try:
            self.assertTrue(h.wait_for(lambda: os.path.exists(importing), timeout=120),
                            "the hook file was never imported: %s" % agent.log_text()[-3000:])
            call.feed.put(grey_request(ids["y"], 0))
            call.feed.put(None)
            stream.cancel()
            # X stops at once, or its stop gives up waiting for its start
            # after its 10 s and says so: then the start waits for the import.
            gave_up = "has not made its stages"
            self.assertTrue(h.wait_for(lambda: agent.state(ids["x"]) == "PIPELINE_STOPPED"
                                       or gave_up in agent.log_text(), timeout=120),
                            "X's stop neither ended nor gave up: %s" % agent.log_text()[-3000:])
            self.assertFalse(gave_up in agent.log_text(),
                             "X's stop did not end its start, which waits for the import: the stop gave up after "
                             "its wait and X stays PIPELINE_STOPPING")
            r = agent.client("unload", ids["y"], call_timeout=90, timeout=120)
            self.assertEqual(r.code(), "OK", "Y's unload did not end its wait for X's import: %s" % r)
            self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(), timeout=60),
                            "Y's session was not ended: %s" % call.replies)
            self.assertEqual(len(refusals(call.replies)) + unanswered(call.replies), 1, call.replies)
        finally:
            close_calls(None, call)
        r = agent.client("unload", ids["x"], call_timeout=90, timeout=120)
        self.assertEqual(r.code(), "OK", r)
        # The import holds one thread (the pool of gRPC's may keep a few more).
        self.assertTrue(h.wait_for(lambda: agent.threads() <= threads + 4, timeout=60),
                        "%d threads, %d before X and Y" % (agent.threads(), threads))
        # Both slots are free again, and the hook file may be stored anew
        # under the same name: two healthy pipelines fit beside the other one.
        for n in range(2):
            r = agent.create(h.sample_pipeline(files.url, name="after%d" % n, image=True,
                                               hooks_url=files.url + "/hooks/other_hooks.py"))
            self.assertEqual(r.code(), "OK", r)
            replies = self.serve_one(channel, r.first["pipeline"]["id"], 8 + n, 120)
            self.assertEqual(answered_ids(replies), [8 + n], replies)

    def test_a_hook_file_that_fails_to_import_fails_the_run_of_its_pipeline(self):
        files, agent = self.shared_agent(self.BROKEN)
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        for image in (True, False):
            with self.subTest(image=image):
                r = agent.create(h.sample_pipeline(files.url, name="broken%d" % image, image=image))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                if image:
                    call = ImageCall(channel, public_id)
                    try:
                        call.feed.put(grey_request(public_id, 0))
                        call.feed.put(None)
                        self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(),
                                                  timeout=120), call.replies)
                    finally:
                        call.close()
                    replies = call.replies
                    self.assertEqual(len(refusals(replies)) + unanswered(replies), 1, replies)
                else:
                    r = agent.client("stream-infer", public_id, call_timeout=120)
                    replies = [json_format.ParseDict(line, pb.InferenceRes()) for line in r.lines
                               if "grpc_status" not in line]
                last = last_messages(replies)[-1]
                self.assertEqual(last.status.code, pb.ResStatus.INTERNAL_ERROR, last)
                self.assertIn("The run of pipeline %s failed" % public_id, last.status.message)
                self.assertIn("this hook file is broken", last.status.message)
                self.assertEqual(agent.state(public_id), "PIPELINE_UNAVAIABLE")
                # A later request is refused with the run's error.
                if image:
                    again = ImageCall(channel, public_id)
                    try:
                        again.feed.put(grey_request(public_id, 1))
                        self.assertTrue(again.wait(lambda c: bool(refusals(c.replies)) or c.ended(), timeout=60))
                    finally:
                        again.close()
                    message = refusals(again.replies)[0].status.message
                else:
                    r = agent.client("stream-infer", public_id, call_timeout=120)
                    message = r.first.get("status", {}).get("message", "")
                self.assertIn("this hook file is broken", message)

    def test_a_failed_runs_last_message_follows_the_refusals_of_later_images(self):
        # The run fails at its start (the hook file does not import) while
        # the call goes on sending: images 1, 2 and a request of 10 and 11
        # are refused with the run's error, and the call's one STREAM_EOS,
        # which carries that error, comes after them.
        files, agent = self.shared_agent(self.BROKEN)
        r = agent.create(h.sample_pipeline(files.url, name="brokeneos", image=True))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        call = ImageCall(channel, public_id)
        try:
            call.feed.put(grey_request(public_id, 0))
            self.assertEqual(agent.wait_state(public_id, "PIPELINE_UNAVAIABLE"), "PIPELINE_UNAVAIABLE")
            for ids in ((1,), (2,), (10, 11)):
                call.feed.put(grey_request(public_id, *ids))
            self.assertTrue(call.wait(lambda c: len(refusals(c.replies)) >= 3 or c.ended(), timeout=60),
                            call.replies)
            call.feed.put(None)
            self.assertTrue(call.wait(lambda c: c.ended(), timeout=60), call.replies)
        finally:
            call.close()
        self.assertEqual(call.code, grpc.StatusCode.OK)
        self.assertEqual(len(last_messages(call.replies)), 1, call.replies)
        self.assertEqual(last_message_of(call.replies), ("STREAM_EOS", "INTERNAL_ERROR"),
                         "the call's STREAM_EOS is not its last message: %s" % call.replies)
        self.assertIn("this hook file is broken", call.replies[-1].status.message)
        refused = refusals(call.replies)
        for message in [r.status.message for r in refused[-3:]]:
            self.assertIn("this hook file is broken", message)
        self.assertIn("2 images are refused: 10, 11", refused[-1].status.message)
        # Image 0, sent before the run failed, is refused or counted.
        self.assertEqual(len(refused) + unanswered(call.replies), 4, call.replies)

    def hold_start(self, agent):
        """Holds the runs of `agent`'s held_start pipelines at their start
        until the returned function lets them go."""
        hold = "/tmp/sorv_hold_%d" % agent.proc.pid
        open(hold, "w").close()
        for path in (hold, hold + ".entered"):
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        return hold

    def test_a_stop_waits_for_the_restful_request_under_way_and_counts_its_images(self):
        # A RestfulInfer request waits for its run's start (a get-object
        # hook held by the test) when the pipeline is unloaded. The request
        # was sent before the stop: it is taken, answered OK, and the
        # session's final state, which waits for it, counts its images.
        files, agent = self.shared_agent(self.HELD_START, "-vmodule", "pipeline_sorv=2")
        hold = self.hold_start(agent)
        r = agent.create(held_start(h.sample_pipeline(files.url, name="stopheld", image=True)))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            answers, unloads = [], []
            req = grey_request(public_id, 0, 1, 2)
            req.infer_data.infer_cb.url = receiver.url + "/cb"
            sender = threading.Thread(target=lambda: answers.append(
                rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)))
            sender.start()
            self.assertTrue(h.wait_for(lambda: os.path.exists(hold + ".entered"), timeout=120),
                            "the run's start was not held")
            unload = threading.Thread(target=lambda: unloads.append(
                agent.client("unload", public_id, call_timeout=90, timeout=120)))
            unload.start()
            self.assertEqual(agent.wait_state(public_id, "PIPELINE_STOPPING", timeout=60), "PIPELINE_STOPPING")
            # The stop has come; the request is still under way: it returns
            # once the session has heard of the stop.
            self.assertTrue(sender.is_alive(), "the request returned before its session heard of the stop")
            os.remove(hold)
            sender.join(120)
            unload.join(120)
            final = final_states(receiver, "/cb")
            posts = [p.json for p in receiver.recorded("POST") if "id" in (p.json or {})]
        (answer,), (unloaded,) = answers, unloads
        self.assertEqual(pb.ResStatus.Code.Name(answer.status.code), "OK", answer)
        self.assertEqual(unloaded.code(), "OK", unloaded)
        self.assertEqual(final, [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped", "unanswered": 3}],
                         "the session ended without the request under way (posts %s)" % posts)
        self.assertEqual(posts, [])

    def test_a_request_refused_while_others_are_handed_on_leaves_them_their_session(self):
        # Two RestfulInfer requests wait for the run's start (held by the
        # test) when a third of the same session is refused (an image that
        # cannot be decoded): the session is the first two's, and every
        # one of their images is posted through it, then its final state.
        files, agent = self.shared_agent(self.HELD_START, "-vmodule", "pipeline_sorv=2")
        hold = self.hold_start(agent)
        r = agent.create(system_keys(held_start(h.sample_pipeline(files.url, name="refusedwhile", image=True)),
                                     time=6, iter_num=1))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        waiting = "A request for pipeline %s waits for its run to start" % public_id.rsplit("-", 1)[1]
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            cb = receiver.url + "/cb"
            answers = {}

            def send(name, req):
                req.infer_data.infer_cb.url = cb
                answers[name] = rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)
            senders = [threading.Thread(target=send, args=(n, grey_request(public_id, *ids)))
                       for n, ids in (("first", (0, 1, 2)), ("second", (3, 4, 5)))]
            for sender in senders:
                sender.start()
            self.assertTrue(h.wait_for(lambda: agent.log_text().count(waiting) == 2, timeout=120),
                            "the two requests do not wait for the run's start")
            send("refused", broken_png_request(public_id, 9))
            self.assertTrue(all(sender.is_alive() for sender in senders), "a request did not wait for the start")
            os.remove(hold)
            for sender in senders:
                sender.join(120)
            finals = final_states(receiver, "/cb")
            posts = [p.json for p in receiver.recorded("POST", "/cb/metadata/") if "id" in (p.json or {})]
        self.assertEqual(pb.ResStatus.Code.Name(answers["refused"].status.code), "INVALID_REQ", answers["refused"])
        self.assertIn("cannot be read", answers["refused"].status.message)
        self.assertEqual([pb.ResStatus.Code.Name(answers[n].status.code) for n in ("first", "second")], ["OK", "OK"])
        self.assertEqual(sorted(p["id"] for p in posts), list(range(6)),
                         "the refused request ended the session of the requests under way")
        for post in posts:
            self.assertAlmostEqual(post["detections"][0]["confidence"], grey(post["id"]) / 255.0, places=3)
        self.assertEqual([(f["state"], f.get("unanswered", 0)) for f in finals], [("stream_eos", 0)])

    def test_a_restful_request_refused_for_a_failed_start_posts_nothing(self):
        files, agent = self.shared_agent(self.BROKEN)
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        # The request waits for the run's start, and is refused only once
        # its session has heard of the failed run: the session's end finds
        # it under way every round, whatever the threads' pace.
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            for round_ in range(6):
                r = agent.create(h.sample_pipeline(files.url, name="brokenrest%d" % round_, image=True))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                req = grey_request(public_id, 0, 1)
                req.infer_data.infer_cb.url = receiver.url + "/cb%d" % round_
                answer = rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)
                self.assertEqual(pb.ResStatus.Code.Name(answer.status.code), "INTERNAL_ERROR", answer)
                self.assertIn("this hook file is broken", answer.status.message)
                self.assertIn("the request's 2 images are refused: 0, 1", answer.status.message)
                # The unload lets a session post its last; a refused
                # request's has nothing to post.
                self.assertEqual(agent.client("unload", public_id).code(), "OK")
                self.assertEqual([(p.path, p.body) for p in receiver.recorded("POST")], [], "round %d" % round_)


    def test_requests_sent_while_the_run_starts_are_unanswered_when_the_pipeline_is_unloaded(self):
        # The hook file's import lasts until the test lets it end: an
        # ImageInfer request and a RestfulInfer request wait for the run to
        # start, then the pipeline is unloaded. Neither request was at
        # fault: the ImageInfer call's last message counts its images as not
        # answered, and the RESTful session's final state counts its own.
        files, agent = self.agent_with(self.HANGS, "-vmodule", "pipeline_sorv=2")
        pid = agent.proc.pid
        hold, importing = "/tmp/quor_import_hold_%d" % pid, "/tmp/quor_importing_%d" % pid
        open(hold, "w").close()
        for path in (hold, importing):
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        r = agent.create(h.sample_pipeline(files.url, name="slowstart", image=True))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        waiting = "A request for pipeline %s waits for its run to start" % public_id.rsplit("-", 1)[1]
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            call = ImageCall(channel, public_id)
            restful, unloads = [], []
            try:
                call.feed.put(grey_request(public_id, 0, 1))
                req = grey_request(public_id, 2, 3)
                req.infer_data.infer_cb.url = receiver.url + "/cb"
                sender = threading.Thread(target=lambda: restful.append(
                    rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)))
                sender.start()
                deadline = time.monotonic() + 120
                while ((agent.log_text().count(waiting) < 2 or not os.path.exists(importing))
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                self.assertEqual(agent.log_text().count(waiting), 2, "the two requests do not wait for the run")
                self.assertTrue(os.path.exists(importing), "the hook file is not being imported")
                unload = threading.Thread(target=lambda: unloads.append(
                    agent.client("unload", public_id, call_timeout=90, timeout=120)))
                unload.start()
                # The unload's stop ends the RESTful request's wait; the
                # import then ends, and so does the stop. The ImageInfer
                # client has sent all.
                sender.join(120)
                os.remove(hold)
                unload.join(150)
                call.feed.put(None)
                self.assertTrue(call.wait(lambda c: bool(last_messages(c.replies)) or c.ended(), timeout=60),
                                call.replies)
                final = final_states(receiver, "/cb")
            finally:
                call.close()
            (answer,), (unloaded,) = restful, unloads
            self.assertEqual(unloaded.code(), "OK", unloaded)
            self.assertTrue(final, "no final state was posted: %s" % receiver.paths()[-5:])
            self.assertEqual(pb.ResStatus.Code.Name(answer.status.code), "OK", answer)
            self.assertEqual(refusals(call.replies), [])
            last = last_messages(call.replies)[-1]
            self.assertEqual(pb.ResStatus.Code.Name(last.status.code), "OK", last)
            self.assertIn("2 images were not answered: the pipeline stopped before their results",
                          last.status.message)
            self.assertEqual(final, [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped",
                                      "unanswered": 2}])
            self.assertEqual([p.path for p in receiver.recorded("POST") if "id" in (p.json or {})], [])

class TemporaryPipelineTest(unittest.TestCase):
    def test_a_temporary_pipeline_that_stops_after_its_call_is_unloaded_then(self):
        files = h.model_server()
        self.addCleanup(files.close)
        agent = h.hooks_agent(files)
        self.addCleanup(agent.close)
        hold = "/tmp/sorv_hold_%d" % agent.proc.pid
        for path in (hold, hold + ".entered"):
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        open(hold, "w").close()
        # The hook holds every frame after the first while the hold lasts:
        # the call's stop outlasts the stop's 10 s.
        req = json_format.ParseDict({"pipeline": h.sample_pipeline(files.url, name="temphold", hook="held"),
                                     "infer_data": {"stream": {"url": ""}}}, pb.PipelineInferenceReq())
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        stream = rpc.PipelineInferServiceStub(channel).StreamInfer(req, timeout=300)
        internal = None
        for reply in stream:
            if reply.infer_results:
                internal = reply.id
                break
        self.assertTrue(internal, "no result came")
        deadline = time.monotonic() + 60
        while not os.path.exists(hold + ".entered") and time.monotonic() < deadline:
            time.sleep(0.05)
        stream.cancel()
        # The call's stop gives up after 10 s, and so does its unload of the
        # pipeline, which is still stopping then.
        given_up = "Can't unload the pipeline: %s, it is still stopping" % internal
        deadline = time.monotonic() + 90
        while given_up not in agent.log_text() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(given_up, agent.log_text())
        os.remove(hold)  # the run ends
        public_id = "x-" + internal
        self.assertEqual(agent.wait_state(public_id, "INVALID_REQ", timeout=60), "INVALID_REQ",
                         "the temporary pipeline stayed registered once it had stopped")


if __name__ == "__main__":
    unittest.main()
