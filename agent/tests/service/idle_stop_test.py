"""A call's idle time and a hook that never returns, against the running
agent: -idle_ms counts only the time a call waits for its client, a
refused request is no activity, an idle call is told why it ends; Unload
and the agent's orderly stop end in bounded time whatever a hook does, and
the clients of the pipeline are told their images will not be answered."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import session_test as st  # noqa: E402
from session_test import EXTRA_HOOKS, ImageCall, close_calls, refused_request, result_ids  # noqa: E402

IDLE_SHORT_MS = 3000


class IdleTest(unittest.TestCase):
    """-idle_ms counts only the time a call waits for its client: a call
    whose images are still in the pipeline is not idle, a refused request is
    no activity, and a call ended as idle is told why."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += EXTRA_HOOKS
        cls.addClassCleanup(cls.files.close)
        cls.agent = h.hooks_agent(cls.files, "-idle_ms", str(IDLE_SHORT_MS))
        cls.addClassCleanup(cls.agent.close)

    # The session suite's own helpers (its class is not imported: its tests
    # would run here again).
    create = st.SessionTest.create
    image_pipeline = st.SessionTest.image_pipeline
    channel = st.SessionTest.channel

    def test_a_call_whose_images_are_in_the_pipeline_is_not_idle(self):
        # At 200 ms an image, A's 30 images take twice the idle time, and
        # B's three wait behind them.
        public_id = self.image_pipeline("notidle", hook="paced_200ms")
        a, b = ImageCall(self.channel(), public_id), None
        try:
            a.send(0)  # the run starts
            self.assertTrue(a.wait(lambda c: len(c.results()) == 1 or c.ended()), (a.code, a.replies))
            a.send(*range(1, 31))
            b = ImageCall(self.channel(), public_id)
            b.send(100, 101, 102)
            for call, count, name in ((a, 31, "A"), (b, 3, "B")):
                call.wait(lambda c, n=count: len(c.results()) == n or c.ended())
                self.assertEqual(len(call.results()), count, "%s got %d of its %d answers; its call: %s, %s"
                                 % (name, len(call.results()), count, call.code, call.replies[-1:]))
            # Answered, and sending nothing more: each is ended as idle.
            for call, name in ((a, "A"), (b, "B")):
                self.assertTrue(call.wait(lambda c: c.ended(), timeout=IDLE_SHORT_MS / 1000.0 + 60),
                                "%s was not ended as idle" % name)
        finally:
            close_calls(None, a, b)
        for call, ids in ((a, list(range(31))), (b, [100, 101, 102])):
            self.assertEqual(result_ids(call.replies), ids)
            self.assertEqual(call.code, grpc.StatusCode.CANCELLED)
            last = call.replies[-1]
            self.assertEqual((last.infer_state, last.status.code), (pb.STREAM_EOS, pb.ResStatus.OK), last)
            self.assertIn("-idle_ms", last.status.message)
            self.assertNotIn("not answered", last.status.message)

    def test_a_refused_request_is_no_activity(self):
        public_id = self.image_pipeline("refusedidle")
        call = ImageCall(self.channel(), public_id)
        stop = threading.Event()

        def refused():
            while not stop.is_set():
                call.feed.put(refused_request(public_id))
                stop.wait(0.5)
        sender = threading.Thread(target=refused)
        started = time.monotonic()
        sender.start()
        try:
            ended = call.wait(lambda c: c.ended(), timeout=IDLE_SHORT_MS / 1000.0 + 30)
            took = time.monotonic() - started
        finally:
            stop.set()
            sender.join(30)
            call.close()
        self.assertTrue(ended, "a call that sends only refused requests was not ended as idle; it was answered "
                        "%d times" % len(call.replies))
        self.assertEqual(call.code, grpc.StatusCode.CANCELLED)
        self.assertGreater(took, IDLE_SHORT_MS / 1000.0 - 0.5)
        # Each request is refused; the last message says why the call ends.
        *refused, last = call.replies
        self.assertTrue(all(r.status.code == pb.ResStatus.INVALID_REQ for r in refused), refused[-2:])
        self.assertEqual(last.infer_state, pb.STREAM_EOS, last)
        self.assertIn("(-idle_ms)", last.status.message)


class StuckHookTest(unittest.TestCase):
    """A hook that never returns: Unload answers within its documented time
    and tells the clients on the pipeline that their images will not be
    answered, and the agent's orderly stop still ends, with status 0."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += EXTRA_HOOKS
        cls.addClassCleanup(cls.files.close)

    def interrupt(self, agent):
        """Stops `agent` with SIGINT as a user would: its exit status and the
        seconds it took; fails when it has not ended 90 s later."""
        agent.expect_exit = True
        started = time.monotonic()
        agent.proc.send_signal(signal.SIGINT)
        try:
            status = agent.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            self.fail("the agent did not stop within 90 s of SIGINT; its log ends:\n" + agent.log_text()[-3000:])
        return status, time.monotonic() - started

    def test_unload_and_the_stop_end_in_bounded_time_whatever_a_hook_does(self):
        for unload_first in (True, False):
            with self.subTest(unload_first=unload_first):
                agent = h.hooks_agent(self.files)
                self.addCleanup(agent.close)
                stuck = "/tmp/quor_stuck_%d" % agent.proc.pid
                self.addCleanup(lambda p=stuck: os.path.exists(p) and os.remove(p))
                r = h.StubClient(agent.target).create(h.sample_pipeline(self.files.url, name="stuck", image=True,
                                                                        hook="never_returns"))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                channel = grpc.insecure_channel(agent.target)
                self.addCleanup(channel.close)
                call = ImageCall(channel, public_id)
                try:
                    call.send(0, 1, 2)
                    call.feed.put(None)  # all sent: the client waits for its answers
                    deadline = time.monotonic() + 120
                    while not os.path.exists(stuck) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(stuck), "the hook was never entered: %s" % call.replies)
                    if unload_first:
                        started = time.monotonic()
                        r = agent.client("unload", public_id, call_timeout=90, timeout=120)
                        took = time.monotonic() - started
                        self.assertEqual(r.code(), "UNAVAILABLE", "after %.1f s: %s" % (took, r))
                        self.assertLess(took, 30, r)
                        self.assertEqual(r.first["status"]["message"],
                                         "The pipeline is still stopping: it is unloaded once it has stopped")
                        self.assertTrue(call.wait(lambda c: any(x.infer_state == pb.STREAM_EOS for x in c.replies),
                                                  timeout=30), "the client was not told: %s" % call.replies)
                        self.assertIn("3 images were not answered", call.replies[-1].status.message)
                    status, took = self.interrupt(agent)
                finally:
                    call.close()
                log = agent.log_text()
                self.assertEqual(status, 0, log[-3000:])
                self.assertLess(took, 60, log[-3000:])
                self.assertIn("did not stop", log)
                self.assertIn("The agent has stopped", log)

    def test_a_hook_file_whose_import_never_ends_holds_up_its_own_pipeline_only(self):
        # The file's own code waits for ever as it is imported, on a thread
        # of its own: another pipeline's hooks (another file) still load and
        # answer, and the agent's stop stops the pipeline at once, tells its
        # client, and ends with status 0.
        files = h.model_server()
        self.addCleanup(files.close)
        plain = files.files["/hooks/agent_hooks.py"]
        files.files["/hooks/agent_hooks.py"] = plain + (b"\nimport os as _os, time as _t\n"
                                                        b"open('/tmp/quor_importing_%d' % _os.getpid(), 'w').close()\n"
                                                        b"while True:\n    _t.sleep(1)\n")
        files.files["/hooks/other_hooks.py"] = plain
        agent = h.hooks_agent(files)
        self.addCleanup(agent.close)
        importing = "/tmp/quor_importing_%d" % agent.proc.pid
        self.addCleanup(lambda: os.path.exists(importing) and os.remove(importing))
        stubs = h.StubClient(agent.target)
        r = stubs.create(h.sample_pipeline(files.url, name="neverloads", image=True))
        self.assertEqual(r.code(), "OK", r)
        r2 = stubs.create(h.other_hooks_pipeline(files.url))
        self.assertEqual(r2.code(), "OK", r2)
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        stuck, answered = ImageCall(channel, r.first["pipeline"]["id"]), ImageCall(channel, r2.first["pipeline"]["id"])
        try:
            stuck.send(0)
            deadline = time.monotonic() + 120
            while not os.path.exists(importing) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(importing), "the hook file was never imported: %s" % stuck.replies)
            answered.send(0, 1)
            self.assertTrue(answered.wait(lambda c: len(c.results()) == 2, timeout=60),
                            "the other pipeline was held up: %s" % answered.replies)
            status, took = self.interrupt(agent)
            self.assertTrue(stuck.wait(lambda c: c.ended(), timeout=30), stuck.replies)
        finally:
            close_calls(None, stuck, answered)
        log = agent.log_text()
        self.assertEqual(status, 0, log[-3000:])
        self.assertLess(took, 60, log[-3000:])
        # The call that started the run was ended by the stop (a call still
        # running after 2 s ends with a gRPC error), and the pipeline was
        # stopped and unloaded at once: no stage waited for the import.
        self.assertNotIn(stuck.code, (None, grpc.StatusCode.OK), stuck.replies)
        self.assertNotIn("has not made its stages", log)
        self.assertIn("Unloaded the pipeline " + r.first["pipeline"]["id"].split("-", 1)[-1], log)
        self.assertIn("The agent has stopped", log)


if __name__ == "__main__":
    unittest.main()
