"""What a RESTful receiver gets, against the running agent, whatever it does
with the posts: one that answers late or never still gets the session's
final state as soon as the pipeline's unload or the agent's stop begins,
also while a hook never returns, and it says "stopped" and counts what was
not posted; one that reads a post and closes the connection without
answering gets it once; one that refuses connections or answers HTTP 500
costs the agent's log a bounded number of lines, and a line that counts its
failed posts; and a callback URL is joined to "metadata" with one '/'
whatever its path ends with, before its query, without its fragment, with
an IPv6 host or user info, whose password the log never shows.

Answers are checked by content: every image is a solid grey of its own, and
the sample network's first detection has the picture's mean brightness as
its confidence."""
import json
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from session_end_test import final_states, grey, grey_request, system_keys  # noqa: E402

# The agent's own bounds (docs/agent.md): Unload waits 10 s for its
# pipeline and up to 5 s more for a RESTful receiver's final state.
UNLOAD_BOUND_S = 15

# Served with the sample hooks: a post-processing hook that does not return
# for image 1 while /tmp/quor_hook_hold_<pid> exists (an hour at most).
HANGING_HOOK = b'''

def hangs_at_1(obj, frame):
    if frame.get("FrameNo") == 1:
        _end = time.time() + 3600
        while os.path.exists("/tmp/quor_hook_hold_%d" % os.getpid()) and time.time() < _end:
            time.sleep(0.05)
    return detections(obj, frame)
'''


def restful(channel, public_id, cb, *ids):
    req = grey_request(public_id, *ids)
    req.infer_data.infer_cb.url = cb
    return rpc.InferServiceStub(channel).RestfulInfer(req, timeout=120)


def result_posts(receiver, path, public_id=""):
    """The result posts `receiver` took under `path` (for the pipeline
    `public_id`, when given), each checked to be its image's answer: their
    image ids."""
    prefix = path + "/metadata/" + public_id.rsplit("-", 1)[-1]
    posts = [p.json for p in receiver.recorded("POST", prefix) if "id" in (p.json or {})]
    for post in posts:
        confidence = post["detections"][0]["confidence"]
        assert abs(confidence - grey(post["id"]) / 255.0) < 1e-3, "image %d answered with %f" % (post["id"],
                                                                                                 confidence)
    return [p["id"] for p in posts]


class Receiver(h.HttpServer):
    """A receiver that answers posts as `kind` says: "slow first" answers its
    first result post late, once the session's end has begun (its final
    state has come), and the others at once; "hangs" answers no post until
    it is closed; "holds results" answers no result post until it is
    closed, and a final state at once. `final_at` is when the first final
    state came; `fault` says what went wrong on the receiver's side."""

    # How long "slow first" holds its first post for an end that does not
    # come: past the agent's 30 s post bound, which then cuts it.
    HOLD_S = 60

    def __init__(self, kind):
        self.kind = kind
        self.released = threading.Event()
        self.ended = threading.Event()
        self.first = threading.Lock()
        self.final_at = None
        self.fault = None
        super().__init__(handler=self.answer)

    def answer(self, request):
        result = "id" in (request.json or {})
        if not result and self.final_at is None:
            self.final_at = time.monotonic()
        if not result:
            self.ended.set()
        if self.kind == "hangs" or (self.kind == "holds results" and result):
            self.released.wait(120)
        elif self.kind == "slow first" and result and self.first.acquire(blocking=False):
            # Held until the end has begun, not for a time the end may come
            # after: the results behind this post must still be waiting.
            if not self.ended.wait(self.HOLD_S) and not self.released.is_set():
                self.fault = ("the first result's post was held %d s and no final state came: the end did not "
                              "begin" % self.HOLD_S)
        return 200, "{}"

    def close(self):
        self.released.set()
        super().close()


class FinalStateTest(unittest.TestCase):
    """An agent for the unload cases, one of its own for the agent's stop."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += HANGING_HOOK
        cls.addClassCleanup(cls.files.close)
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def image_pipeline(self, agent, name, **kw):
        r = agent.create(h.sample_pipeline(self.files.url, name=name, image=True, **kw))
        self.assertEqual(r.code(), "OK", r)
        return r.first["pipeline"]["id"]

    def hold_hooks(self, agent):
        """Makes hangs_at_1 of `agent`'s pipelines wait until the test ends."""
        hold = "/tmp/quor_hook_hold_%d" % agent.proc.pid
        open(hold, "w").close()
        self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))

    def test_the_final_state_follows_a_post_the_receiver_answers_late_or_never(self):
        # Three images; the receiver holds the first result's post while the
        # other two results wait behind it, or while the hook does not
        # return for the second. The end comes then: the post in flight is
        # cut, the results waiting are not posted, and the final state,
        # which counts the two images, comes at once, before the unload
        # answers (which waits 10 s for a run that does not stop) or the
        # agent exits.
        for kind, end, hook in (("slow first", "unload", "detections"), ("hangs", "unload", "detections"),
                                ("slow first", "agent stop", "detections"), ("hangs", "unload", "hangs_at_1"),
                                ("hangs", "agent stop", "hangs_at_1")):
            with self.subTest(receiver=kind, end=end, hook=hook):
                agent = self.agent if end == "unload" else h.hooks_agent(self.files)
                if end != "unload":
                    self.addCleanup(agent.close)
                self.hold_hooks(agent)
                public_id = self.image_pipeline(agent, "late%d%s%d" % (len(kind), end.split()[0], len(hook)),
                                                hook=hook)
                channel = grpc.insecure_channel(agent.target)
                self.addCleanup(channel.close)
                receiver = Receiver(kind)
                self.addCleanup(receiver.close)
                answer = restful(channel, public_id, receiver.url + "/cb", 0, 1, 2)
                self.assertEqual(answer.status.code, pb.ResStatus.OK, answer)
                self.assertTrue(receiver.wait_for(1, "POST", "/cb/metadata/", timeout=60), receiver.paths())
                began = time.monotonic()
                if end == "unload":
                    r = agent.client("unload", public_id, call_timeout=60, timeout=90)
                    self.assertEqual(r.code(), "OK" if hook == "detections" else "UNAVAILABLE", r)
                else:
                    # The stop of SIGHUP (the terminal the agent was started
                    # from closes) is SIGINT's and SIGTERM's.
                    agent.expect_exit = True
                    agent.proc.send_signal(signal.SIGHUP)
                    self.assertEqual(agent.proc.wait(timeout=h.STOP_TIMEOUT), 0, agent.log_text()[-3000:])
                ended = time.monotonic()
                finals = final_states(receiver, "/cb", timeout=UNLOAD_BOUND_S)
                self.assertIsNone(receiver.fault)
                self.assertTrue(finals, "no final state %.1f s after the %s; the receiver took %s"
                                % (time.monotonic() - began, end, receiver.paths()))
                self.assertLess(receiver.final_at, ended,
                                "the final state came %.1f s after the %s began, after %s"
                                % (receiver.final_at - began, end,
                                   "the unload answered" if end == "unload" else "the agent exited"))
                self.assertEqual(finals, [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped",
                                           "unanswered": 2}])
                self.assertEqual(result_posts(receiver, "/cb"), [0])
                # Nothing follows the final state.
                self.assertIn("state", receiver.recorded("POST")[-1].json)

    def test_an_unload_after_the_streams_end_says_stopped_and_counts_what_was_not_posted(self):
        # The stream has ended and its results wait for a receiver that
        # holds the first: the unload cuts that post, the others are not
        # posted, and the final state says "stopped" (not the stream's end,
        # which the receiver did not get whole) and how many.
        public_id = self.create_stream("cutstream")
        receiver = Receiver("holds results")
        self.addCleanup(receiver.close)
        r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url + "/cb")
        self.assertEqual(r.code(), "OK", r)
        self.assertTrue(receiver.wait_for(1, "POST", "/cb/metadata/", timeout=60), receiver.paths())
        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")
        r = self.agent.client("unload", public_id, call_timeout=60, timeout=90)
        self.assertEqual(r.code(), "OK", r)
        finals = final_states(receiver, "/cb")
        posted = [p.json["id"] for p in receiver.recorded("POST", "/cb/metadata/") if "id" in (p.json or {})]
        self.assertEqual(finals, [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped",
                                   "not_posted": h.CLIP_FRAMES - len(posted)}], "posted: %s" % posted)
        self.assertIn("state", receiver.recorded("POST")[-1].json)

    def create_stream(self, name):
        r = self.agent.create(h.sample_pipeline(self.files.url, name=name))
        self.assertEqual(r.code(), "OK", r)
        return r.first["pipeline"]["id"]

    def test_a_post_the_receiver_drops_is_not_sent_again(self):
        # The receiver reads every third result post and closes the
        # connection without answering: that post fails (and is counted),
        # and no post reaches the receiver twice.
        public_id = self.image_pipeline(self.agent, "dropped")
        receiver = DroppingReceiver()
        self.addCleanup(receiver.close)
        channel = grpc.insecure_channel(self.agent.target)
        self.addCleanup(channel.close)
        for n in range(9):
            self.assertEqual(restful(channel, public_id, receiver.url + "/cb", n).status.code, pb.ResStatus.OK)
        self.assertTrue(h.wait_for(lambda: len(receiver.results()) >= 9, timeout=120), receiver.results())
        self.assertEqual(self.agent.client("unload", public_id).code(), "OK")
        self.assertTrue(h.wait_for(lambda: receiver.finals(), timeout=60), receiver.posts)
        ids = [post["id"] for post in receiver.results()]
        self.assertEqual(sorted(ids), list(range(9)), "a post reached the receiver twice: %s" % ids)
        for post in receiver.results():
            self.assertAlmostEqual(post["detections"][0]["confidence"], grey(post["id"]) / 255.0, places=3)
        self.assertEqual(receiver.finals(), [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped"}])


class DroppingReceiver(h.TcpServer):
    """An HTTP receiver that keeps connections open and answers each post
    with 200, except every third result post, which it reads and then closes
    its connection without answering. `posts` holds each request's JSON."""

    def __init__(self):
        self.posts = []
        self.lock = threading.Lock()
        self.count = 0
        super().__init__(self._answer)
        self.url = "http://127.0.0.1:%d" % self.port

    def _answer(self, conn):
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            length = next((int(line.split(":", 1)[1]) for line in lines
                           if line.lower().startswith("content-length:")), 0)
            while len(data) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            body, data = data[:length], data[length:]
            post = json.loads(body)
            with self.lock:
                self.posts.append(post)
                self.count += "id" in post
                drop = "id" in post and self.count % 3 == 0
            if drop:
                return
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")

    def results(self):
        with self.lock:
            return [p for p in self.posts if "id" in p]

    def finals(self):
        with self.lock:
            return [p for p in self.posts if "state" in p]


class FailedPostsTest(unittest.TestCase):
    def test_failed_posts_write_a_bounded_number_of_lines_and_a_count(self):
        # A stream session of 48 results and an image session of 40, both to
        # a callback that refuses connections or answers HTTP 500: 49 and 41
        # failed posts (with the final states), a handful of lines.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            refusing = "http://127.0.0.1:%d" % s.getsockname()[1]
        files = h.model_server()
        self.addCleanup(files.close)
        with h.HttpServer(handler=lambda req: (500, "no")) as failing:
            for cb, line in ((refusing + "/cb", "when post meta data to url: \"" + refusing + "/cb/metadata/"),
                             (failing.url + "/cb", "Failed to post data to url:\"" + failing.url + "/cb/metadata/")):
                with self.subTest(cb=cb):
                    # An agent of its own: its log holds this case's lines only.
                    self.agent = h.hooks_agent(files)
                    self.addCleanup(self.agent.close)
                    self.files = files
                    self.channel = grpc.insecure_channel(self.agent.target)
                    self.addCleanup(self.channel.close)
                    began = time.monotonic()
                    stream = self.agent.create(h.sample_pipeline(self.files.url, name="refused%d" % len(line)))
                    # A run of 40 images, which ends by itself once they are in.
                    image = self.agent.create(system_keys(h.sample_pipeline(
                        self.files.url, name="refusedimg%d" % len(line), image=True), time=40, iter_num=1))
                    stream_id, image_id = stream.first["pipeline"]["id"], image.first["pipeline"]["id"]
                    r = self.agent.client("restful-infer", stream_id, "--cb-url", cb)
                    self.assertEqual(r.code(), "OK", r)
                    self.assertEqual(restful(self.channel, image_id, cb, *range(40)).status.code, pb.ResStatus.OK)
                    counts = {}
                    for public_id, posts in ((stream_id, h.CLIP_FRAMES + 1), (image_id, 41)):
                        internal = public_id.rsplit("-", 1)[1]
                        count = re.compile(r"(\d+) of the (\d+) posts of pipeline %s to \"%s\" have failed \(the "
                                           r"session has ended\)" % (internal, re.escape(cb)))
                        self.assertTrue(h.wait_for(lambda: count.search(self.agent.log_text()), timeout=60),
                                        "no line counts the failed posts of pipeline %s:\n%s"
                                        % (internal, self.agent.log_text()[-3000:]))
                        counts[public_id] = count.search(self.agent.log_text()).groups()
                        self.assertEqual(counts[public_id], (str(posts), str(posts)))
                    log = self.agent.log_text()
                    # Five lines of a kind a client in full every 10 s,
                    # whatever the count; no result's JSON in them.
                    bound = 5 * (int((time.monotonic() - began) // 10) + 2)
                    self.assertLessEqual(log.count(line), bound, log[-3000:])
                    self.assertGreater(log.count(line), 0, log[-3000:])
                    self.assertNotIn('"detections"', log)


class CallbackUrlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def run_two(self, name, cb, first):
        """A run of two images (first, first + 1) of a pipeline of its own,
        which ends by itself, posting to `cb`: its public id, once the
        RESTful request is taken."""
        r = self.agent.create(system_keys(h.sample_pipeline(self.files.url, name=name, image=True),
                                          time=2, iter_num=1))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        channel = grpc.insecure_channel(self.agent.target)
        self.addCleanup(channel.close)
        answer = restful(channel, public_id, cb, first, first + 1)
        self.assertEqual(answer.status.code, pb.ResStatus.OK, answer)
        return public_id

    @staticmethod
    def final_post(receiver, internal):
        """The final state post of the pipeline `internal`, wherever it went."""
        return next((p for p in receiver.recorded("POST") if (p.json or {}).get("pipline_id") == internal
                     and "state" in p.json), None)

    def test_a_callback_url_is_joined_before_its_query_and_without_its_fragment(self):
        # The session's posts go to the path of the callback URL joined with
        # one '/' to "metadata/<n>", before its query; a fragment, which no
        # server ever sees, is dropped; user info is sent as the URL's
        # credentials. The final state is waited for wherever it goes.
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            cases = [("/cb/", "/cb"), ("/cb//", "/cb"), ("/", ""), ("", ""), ("/cb?token=abc", "/cb"),
                     ("/cb/?token=abc#frag", "/cb"), ("/cb#frag", "/cb")]
            for n, (path, base) in enumerate(cases):
                with self.subTest(path=path):
                    public_id = self.run_two("slash%d" % n, receiver.url + path, 2 * n)
                    internal = public_id.rsplit("-", 1)[1]
                    query = "?" + path.split("?", 1)[1].split("#")[0] if "?" in path else ""
                    self.assertTrue(h.wait_for(lambda: self.final_post(receiver, internal)), receiver.paths()[-4:])
                    self.assertEqual(self.final_post(receiver, internal).path,
                                     base + "/metadata/" + internal + query)
                    results = [p for p in receiver.recorded("POST") if (p.json or {}).get("pipline_id") == internal
                               and "id" in p.json]
                    self.assertEqual({p.path for p in results}, {base + "/metadata/" + internal + query})
                    self.assertEqual(sorted(result_posts(receiver, base, public_id)), [2 * n, 2 * n + 1])
            self.assertEqual([p for p in receiver.paths() if "//" in p or "frag" in p], [])

    def test_ipv6_hosts_and_user_info_are_served_and_no_password_is_logged(self):
        receivers = {"ipv4": h.HttpServer(handler=lambda req: (200, "{}"))}
        self.addCleanup(receivers["ipv4"].close)
        try:
            receivers["ipv6"] = h.HttpServer(handler=lambda req: (200, "{}"), host="::1")
            self.addCleanup(receivers["ipv6"].close)
        except OSError as err:
            sys.stderr.write("no IPv6 loopback here (%s): its case is left out\n" % err)
        port = receivers["ipv4"].server.server_address[1]
        cases = [("ipv4", "http://alice:S3cretPW@127.0.0.1:%d/cb" % port)]
        if "ipv6" in receivers:
            cases.append(("ipv6", receivers["ipv6"].url + "/cb"))
        for n, (which, cb) in enumerate(cases):
            with self.subTest(cb=cb):
                receiver = receivers[which]
                public_id = self.run_two("where%d" % n, cb, 2 * n)
                internal = public_id.rsplit("-", 1)[1]
                self.assertTrue(h.wait_for(lambda: self.final_post(receiver, internal)), receiver.paths()[-4:])
                self.assertEqual(self.final_post(receiver, internal).path, "/cb/metadata/" + internal)
                self.assertEqual(sorted(result_posts(receiver, "/cb", public_id)), [2 * n, 2 * n + 1])
        # A refused callback URL and failed posts show the URL without its
        # password, to the client and in the log.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        r = self.agent.create(h.sample_pipeline(self.files.url, name="secretcb", image=True))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        channel = grpc.insecure_channel(self.agent.target)
        self.addCleanup(channel.close)
        answer = restful(channel, public_id, "http://alice:S3cretPW@127.0.0.1:99999/cb", 0)
        self.assertEqual(pb.ResStatus.Code.Name(answer.status.code), "INVALID_REQ", answer)
        self.assertIn("http://***@127.0.0.1:99999/cb", answer.status.message)
        answer = restful(channel, public_id, "http://alice:S3cretPW@127.0.0.1:%d/cb" % closed, 0)
        self.assertEqual(answer.status.code, pb.ResStatus.OK, answer)
        self.assertEqual(self.agent.client("unload", public_id).code(), "OK")
        shown = "alice:***@127.0.0.1:%d/cb/metadata/%s" % (closed, public_id.rsplit("-", 1)[1])
        self.assertTrue(h.wait_for(lambda: shown in self.agent.log_text(), timeout=60),
                        "no line names the failed posts' URL:\n%s" % self.agent.log_text()[-3000:])
        self.assertNotIn("S3cretPW", self.agent.all_logs())
        self.assertNotIn("S3cretPW", answer.status.message)


if __name__ == "__main__":
    unittest.main()
