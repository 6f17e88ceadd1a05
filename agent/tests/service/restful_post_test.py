"""What a RESTful receiver gets, against the running agent, whatever it does
with the posts: one that answers late or never still gets the session's
final state when the pipeline is unloaded or the agent stops; one that
refuses connections or answers HTTP 500 costs the agent's log a bounded
number of lines, and a line that counts its failed posts; and a callback URL
is joined to "metadata" with one '/' whatever its path ends with.

Answers are checked by content: every image is a solid grey of its own, and
the sample network's first detection has the picture's mean brightness as
its confidence."""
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
    first result post 8 s late (well within the agent's 30 s post bound) and
    the others at once; "hangs" answers no post until it is closed."""

    def __init__(self, kind):
        self.kind = kind
        self.released = threading.Event()
        self.first = threading.Lock()
        super().__init__(handler=self.answer)

    def answer(self, request):
        if self.kind == "hangs":
            self.released.wait(120)
        elif self.kind == "slow first" and "id" in (request.json or {}) and self.first.acquire(blocking=False):
            self.released.wait(8)
        return 200, "{}"

    def close(self):
        self.released.set()
        super().close()


class FinalStateTest(unittest.TestCase):
    """An agent for the unload cases, one of its own for the agent's stop."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def image_pipeline(self, agent, name):
        r = agent.create(h.sample_pipeline(self.files.url, name=name, image=True))
        self.assertEqual(r.code(), "OK", r)
        return r.first["pipeline"]["id"]

    def test_the_final_state_follows_a_post_the_receiver_answers_late_or_never(self):
        # Three images; the receiver holds the first result's post while the
        # other two results wait behind it. The end comes then: the post in
        # flight is cut, the two waiting are not posted, and the final state
        # counts them, within the end's own bound.
        for kind, end in (("slow first", "unload"), ("hangs", "unload"), ("slow first", "agent stop")):
            with self.subTest(receiver=kind, end=end):
                agent = self.agent if end == "unload" else h.hooks_agent(self.files)
                if end != "unload":
                    self.addCleanup(agent.close)
                public_id = self.image_pipeline(agent, "late%d%s" % (len(kind), end.split()[0]))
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
                    self.assertEqual(r.code(), "OK", r)
                else:
                    # The stop of SIGHUP (the terminal the agent was started
                    # from closes) is SIGINT's and SIGTERM's.
                    agent.expect_exit = True
                    agent.proc.send_signal(signal.SIGHUP)
                    self.assertEqual(agent.proc.wait(timeout=h.STOP_TIMEOUT), 0, agent.log_text()[-3000:])
                finals = final_states(receiver, "/cb", timeout=UNLOAD_BOUND_S)
                self.assertTrue(finals, "no final state %.1f s after the %s; the receiver took %s"
                                % (time.monotonic() - began, end, receiver.paths()))
                self.assertEqual(finals, [{"pipline_id": public_id.rsplit("-", 1)[1], "state": "stopped",
                                           "unanswered": 2}])
                self.assertEqual(len(result_posts(receiver, "/cb")), 1)
                # Nothing follows the final state.
                self.assertIn("state", receiver.recorded("POST")[-1].json)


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
    def test_a_callback_url_is_joined_with_one_slash(self):
        files = h.model_server()
        self.addCleanup(files.close)
        agent = h.hooks_agent(files)
        self.addCleanup(agent.close)
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            for n, path in enumerate(("/cb/", "/cb//", "/", "")):
                with self.subTest(path=path):
                    # A run of two images: the session ends by itself.
                    r = agent.create(system_keys(h.sample_pipeline(files.url, name="slash%d" % n, image=True),
                                                 time=2, iter_num=1))
                    public_id = r.first["pipeline"]["id"]
                    answer = restful(channel, public_id, receiver.url + path, 2 * n, 2 * n + 1)
                    self.assertEqual(answer.status.code, pb.ResStatus.OK, answer)
                    # The posts of this pipeline, at <path without its last
                    # '/'>/metadata/<its number>.
                    base = path.rstrip("/")
                    internal = public_id.rsplit("-", 1)[1]
                    # The final state wherever it is posted, so that a wrong
                    # join is named as soon as it comes.
                    finals = lambda: [p.path for p in receiver.recorded("POST")  # noqa: E731
                                      if p.path.endswith("metadata/" + internal) and "state" in (p.json or {})]
                    self.assertTrue(h.wait_for(finals), "no final state: %s" % receiver.paths()[-4:])
                    self.assertEqual(finals(), [base + "/metadata/" + internal])
                    self.assertEqual(sorted(result_posts(receiver, base, public_id)), [2 * n, 2 * n + 1])
            self.assertEqual([p for p in receiver.paths() if "//" in p], [])


if __name__ == "__main__":
    unittest.main()
