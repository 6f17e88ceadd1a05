"""Every image sent to an image pipeline is answered (or counted as
unanswered) once, to its own client, with its own outcome, whatever shape
the pipeline has: batches and groups of inference, an encoder branch, the
end of a pass; and answers come at the stages' pace. Several clients share
each pipeline, and every count is exact: sent = answered OK + failed +
refused + announced in the last message."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
import session_test as st  # noqa: E402

# Hooks of these pipelines, served with the sample hooks and the session
# tests' ones. The scaling stage notes every frame it has seen in
# /tmp/quor_scaled_<pid>; the inference stage's pre-processing holds frame 0
# while /tmp/sorv_hold_<pid> exists, so the frames behind it wait together.
EXTRA_HOOKS = b'''

def to_scaler_counting(obj, frame):
    out = to_scaler_marking(obj, frame)
    with open("/tmp/quor_scaled_%d" % os.getpid(), "a") as f:
        f.write("%d\\n" % frame["FrameNo"])
    return out


def to_network_held(obj, frame):
    if frame["FrameNo"] == 0:
        _hold()
    return to_network(obj, frame)


def to_network_held_marked_wrong(obj, frame):
    if frame["FrameNo"] == 0:
        _hold()
    return to_network_marked_wrong(obj, frame)


def infer_raise_on_marked(obj, frame):
    if frame["FrameNo"] in _marked:
        _marked.discard(frame["FrameNo"])
        raise RuntimeError("inference post-processing refuses a marked picture")
    return {name: (None, 0, (0, 0, 0), (0, 0, 0)) for name in frame if name != "FrameNo"}
'''

BAD = st.MARKED_WIDTH  # width of the pictures the hooks fail on


def answers(replies):
    """The answers to images among `replies`: (id, ok, message) for results,
    (None, False, message) for refusals (an image's answer without result)."""
    out = []
    for r in replies:
        if r.infer_results:
            out.append((json.loads(r.infer_results[0].meta_data)["id"], r.status.code == pb.ResStatus.OK,
                        r.status.message))
        elif r.infer_state != pb.STREAM_EOS and r.status.code != pb.ResStatus.OK:
            out.append((None, False, r.status.message))
    return out


def announced(replies):
    """Images the last message says were not answered."""
    return sum(int(m) for r in replies if r.infer_state == pb.STREAM_EOS
               for m in re.findall(r"(\d+) images were not answered", r.status.message))


class ImageAnswerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += st.EXTRA_HOOKS + EXTRA_HOOKS
        cls.tmp = h.class_temp_dir(cls, "quor-answer-test-")
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.files.close)
        cls.addClassCleanup(cls.agent.close)
        pid = cls.agent.proc.pid
        cls.hold = "/tmp/sorv_hold_%d" % pid
        cls.scaled = "/tmp/quor_scaled_%d" % pid
        for path in (cls.hold, cls.hold + ".entered", cls.scaled):
            cls.addClassCleanup(lambda p=path: os.path.exists(p) and os.remove(p))

    create = st.SessionTest.create

    def pipeline(self, name, batch=1, group=1, infer_post=None, sections=None, graph=None, time_=None, iter_num=None,
                 density=None, **kw):
        p = h.sample_pipeline(self.files.url, name=name, image=True, **kw)
        secs = p["graph"]["sections"]
        infer = next(s for s in secs if s["name"] == "Inference")
        infer["elements"] = [e for e in infer["elements"] if e["key"] != "batch"]
        infer["elements"] += h.elements([("batch", batch), ("group", group)])
        if infer_post:
            hooks = h.file_object(self.files.url + "/hooks/agent_hooks.py", "agent_hooks", "agent_hooks.py")
            infer["py_elements"].append({"key": "post_processing", "file": hooks, "method": infer_post})
        system = secs[0]["elements"]
        for key, value in (("graph", graph), ("time", time_), ("iter_num", iter_num), ("density", density)):
            if value is not None:
                system[:] = [e for e in system if e["key"] != key] + h.elements([(key, value)])
        secs += sections or []
        return p

    channel = st.SessionTest.channel
    png_files = st.SessionTest.png_files

    def wait_file_lines(self, path, count, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    if len(f.read().split()) >= count:
                        return True
            time.sleep(0.02)
        return False

    def expect_own_outcomes(self, call, sent, bad, reason, public_id):
        """Every image of `call` answered once: the `bad` ones failed with
        `reason`, named by the pipeline's public id, the others OK."""
        got = answers(call.replies)
        self.assertEqual(sorted(a[0] for a in got), sorted(sent), call.replies[-3:])
        for image, ok, message in got:
            if image in bad:
                self.assertFalse(ok, "image %d failed on a branch of the graph but was answered OK" % image)
                self.assertIn("Image %d failed in pipeline %s: " % (image, public_id), message)
                self.assertIn(reason, message)
            else:
                self.assertTrue(ok, (image, message))

    # ---- batches and groups ------------------------------------------------

    def test_a_failure_in_a_batch_or_group_fails_that_image_alone(self):
        cases = [
            # (batch, group, inference hooks, the reason A's bad images fail with)
            (4, 4, {"infer_post": "infer_raise_on_marked"}, "inference post-processing refuses a marked picture"),
            (4, 4, {"infer_hook": "to_network_held_marked_wrong"}, "scale the pictures to the network's input size"),
            (1, 4, {"infer_hook": "to_network_held_marked_wrong"}, "scale the pictures to the network's input size"),
            (2, 2, {"infer_post": "infer_raise_on_marked"}, "inference post-processing refuses a marked picture"),
        ]
        for batch, group, hooks, reason in cases:
            with self.subTest(batch=batch, group=group, hooks=hooks):
                hooks = dict(hooks)
                hooks.setdefault("infer_hook", "to_network_held")
                public_id = self.create(self.pipeline("mix%d%d%s" % (batch, group, len(reason)), batch, group,
                                                      vpp_hook="to_scaler_counting", **hooks))
                for path in (self.scaled, self.hold + ".entered"):
                    if os.path.exists(path):
                        os.remove(path)
                open(self.hold, "w").close()
                a, b = st.ImageCall(self.channel(), public_id), st.ImageCall(self.channel(), public_id)
                try:
                    # Frame 0 is held in the inference stage while A and B
                    # send 15 more, A's bad images among them.
                    a.send(0)
                    self.assertTrue(self.wait_file_lines(self.hold + ".entered", 0))
                    a_sent, b_sent, bad = [0], [], []
                    for n in range(1, 16):
                        if n % 4 in (1, 2) and n < 12:
                            a.send(n, size=(BAD, 32) if n % 8 in (1, 6) else (32, 32))
                            a_sent.append(n)
                            if n % 8 in (1, 6):
                                bad.append(n)
                        else:
                            b.send(100 + n)
                            b_sent.append(100 + n)
                    self.assertTrue(self.wait_file_lines(self.scaled, 16))
                    os.remove(self.hold)
                    for call, sent in ((a, a_sent), (b, b_sent)):
                        self.assertTrue(call.wait(lambda c, n=len(sent): len(answers(c.replies)) >= n or c.ended()),
                                        call.replies[-3:])
                finally:
                    if os.path.exists(self.hold):
                        os.remove(self.hold)
                    st.close_calls(None, a, b)
                self.assertTrue(bad)
                self.expect_own_outcomes(a, a_sent, bad, reason, public_id)
                self.expect_own_outcomes(b, b_sent, [], reason, public_id)
                self.assertEqual(self.agent.state(public_id), "PIPELINE_WORKING")

    def test_an_image_alone_in_a_group_pipeline_is_answered_at_once(self):
        public_id = self.create(self.pipeline("lone", 4, 4))
        # One image, then two from another client, then three: no group
        # ever fills, and every image is answered.
        first = 0
        for count in (1, 2, 3):
            call = st.ImageCall(self.channel(), public_id)
            ids = list(range(first, first + count))
            first += count
            try:
                call.send(*ids)
                answered = call.wait(lambda c, n=count: len(answers(c.replies)) >= n or c.ended(), timeout=60)
            finally:
                call.close()
            self.assertTrue(answered, "%d image(s) alone in a group of 4 got %d answers within 60 s (does the group "
                            "wait to fill up?)" % (count, len(answers(call.replies))))
            self.assertEqual([(a[0], a[1]) for a in answers(call.replies)], [(n, True) for n in ids], call.replies)

    # ---- the end of a pass -------------------------------------------------

    def test_the_end_of_a_pass_is_no_failed_run(self):
        public_id = self.create(self.pipeline("pass", time_=10, hook="raise_at_3"))
        files = self.png_files(6, "pass")
        # A's six images are frames 0 to 5; frame 3 fails in the hook alone.
        a = self.agent.client("image-infer", public_id, *files, call_timeout=120)
        self.assertEqual(len(a.results()), 6, a)
        statuses = [line.get("status", {}).get("code", "OK") for line in a.lines if line.get("infer_results")]
        self.assertEqual(statuses.count("INTERNAL_ERROR"), 1, a)
        self.assertEqual(a.rc, 1, a)
        self.assertIn("quor_client: 1 of 6 images failed", a.stderr)
        # B's six: four more make the pass; the two after it are refused or
        # counted by B's last message, which tells no failed run.
        b = self.agent.client("image-infer", public_id, *files, "--first-id", 10, call_timeout=120)
        ok = [line for line in b.lines if line.get("infer_results") and line.get("status", {}).get("code") is None]
        refused = [line for line in b.lines if not line.get("infer_results") and line.get("status", {}).get("code")
                   and line.get("infer_state") != "STREAM_EOS"]
        last = [line for line in b.lines if line.get("infer_state") == "STREAM_EOS"]
        told = sum(int(m) for line in last for m in re.findall(r"(\d+) images were not answered",
                                                               line.get("status", {}).get("message", "")))
        self.assertEqual((len(ok), len(refused) + told), (4, 2), b)
        for line in last:
            self.assertNotIn("INTERNAL_ERROR", json.dumps(line), b)
        for line in refused:
            self.assertIn("takes no more images", line["status"]["message"], b)
        self.assertNotIn("failed 1 time(s) in this pass", self.agent.log_text())
        # The status tells what a new image meets, and its refusal says so.
        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")
        r = self.agent.client("image-infer", public_id, files[0], call_timeout=60)
        self.assertEqual(r.rc, 1, r)
        self.assertIn("Pipeline %s has done its passes" % public_id, r.first["status"]["message"])
        self.assertEqual(self.agent.state(public_id), "PIPELINE_STOPPED")

    def test_every_pass_takes_its_images_then_the_run_ends(self):
        cases = [
            # (time, iter_num, batch, group, clients, images each)
            (5, 2, 1, 1, 1, 12),
            (6, 3, 3, 4, 3, 8),
        ]
        for time_, passes, batch, group, clients, each in cases:
            with self.subTest(time=time_, iter_num=passes, batch=batch, group=group):
                public_id = self.create(self.pipeline("passes%d%d%d" % (time_, passes, group), batch, group,
                                                      time_=time_, iter_num=passes, infer_hook="to_network_held"))
                calls = [st.ImageCall(self.channel(), public_id) for _ in range(clients)]
                extra = clients * each - time_ * passes
                if os.path.exists(self.hold + ".entered"):
                    os.remove(self.hold + ".entered")
                open(self.hold, "w").close()
                try:
                    for c, call in enumerate(calls):
                        call.send(*range(100 * c, 100 * c + each))
                        call.feed.put(None)  # all sent: the call ends with the run
                    # The run is held at its first frame until every image
                    # has gone out: one that came after the run's end would
                    # find its call over.
                    self.assertTrue(h.wait_for(lambda: all(call.sent(each) for call in calls), 120))
                    os.remove(self.hold)
                    for c, call in enumerate(calls):
                        call.wait(lambda x: x.ended() or any(r.infer_state == pb.STREAM_EOS for r in x.replies),
                                  timeout=120)
                        self.assertTrue(any(r.infer_state == pb.STREAM_EOS for r in call.replies),
                                        "client %d was not told the run ended (its call: %s) after %d answers: %s"
                                        % (c, call.code or "open after 120 s", len(answers(call.replies)),
                                           call.replies[-3:]))
                finally:
                    if os.path.exists(self.hold):
                        os.remove(self.hold)
                    st.close_calls(None, *calls)
                ok, refused, told = [], 0, 0
                for c, call in enumerate(calls):
                    for image, good, message in answers(call.replies):
                        if image is None:
                            refused += 1
                            self.assertIn("takes no more images", message, "client %d" % c)
                        else:
                            self.assertTrue(good, (image, message))
                            self.assertIn(image, range(100 * c, 100 * c + each), "client %d got image %d's answer"
                                          % (c, image))
                            ok.append(image)
                    told += announced(call.replies)
                    last = [r for r in call.replies if r.infer_state == pb.STREAM_EOS]
                    self.assertEqual(last[0].status.code, pb.ResStatus.OK, last)
                self.assertEqual(len(ok), len(set(ok)), "an image was answered twice: %s" % sorted(ok))
                self.assertEqual(len(ok), time_ * passes, "%d passes of %d images, but %d answers" %
                                 (passes, time_, len(ok)))
                self.assertEqual(refused + told, extra)
                self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")
                r = self.agent.client("image-infer", public_id, *self.png_files(1, "late"), call_timeout=60)
                self.assertEqual(r.rc, 1, r)
                self.assertIn("Pipeline %s has done its passes" % public_id, r.first["status"]["message"])

    def test_an_image_pipeline_runs_one_stream(self):
        # Images are fed to one stream: a density above 1 would leave the
        # other streams without input, so Create refuses it.
        r = self.agent.create(self.pipeline("dense", density=2))
        self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
        self.assertIn("[System] density is 2", r.first["status"]["message"])
        self.assertIn("[ImageInput]", r.first["status"]["message"])

    # ---- encoder branches --------------------------------------------------

    def encode_section(self, tag, url):
        return {"name": "Encode", "elements": h.elements([("url", url), ("width", 32), ("height", 32),
                                                          ("tag", tag)])}

    def test_a_failed_frame_never_reaches_an_encoder_as_a_picture(self):
        hooks = h.file_object(self.files.url + "/hooks/agent_hooks.py", "agent_hooks", "agent_hooks.py")
        second_vpp = {"name": "Vpp", "elements": h.elements([("mode", 1), ("out", "(0,0,32,32,4)"), ("tag", 7),
                                                            ("thread", 1)]),
                      "py_elements": [{"key": "pre_processing", "file": hooks, "method": "to_scaler_hiding_marked"},
                                      {"key": "get_object", "file": hooks, "method": "get_object"}]}
        cases = [
            # The scaler both branches share fails the image.
            ("shared", "5(4(3(1)))|6(3)", {"vpp_hook": "to_scaler_hiding_marked"}, [self.encode_section(6, "a.mp4")]),
            # A scaler on the encoder's own branch fails it: the image's
            # answer (from the other branch) says so.
            ("ownbranch", "5(4(3(1)))|6(7(1))", {}, [second_vpp, self.encode_section(6, "b.mp4")]),
        ]
        for name, graph, hooks_, sections in cases:
            with self.subTest(case=name):
                public_id = self.create(self.pipeline("enc" + name, graph=graph, sections=sections, **hooks_))
                a, b = st.ImageCall(self.channel(), public_id), st.ImageCall(self.channel(), public_id)
                try:
                    a.send(0)
                    b.send(50)
                    a.send(1, size=(BAD, 32))
                    b.send(51)
                    a.send(2)
                    for call in (a, b):
                        self.assertTrue(call.wait(lambda c: len(answers(c.replies)) >= (3 if c is a else 2)
                                                  or c.ended()), call.replies[-3:])
                finally:
                    st.close_calls(None, a, b)
                self.expect_own_outcomes(a, [0, 1, 2], [1], "holds no picture to scale", public_id)
                self.expect_own_outcomes(b, [50, 51], [], "", public_id)
                self.assertEqual(self.agent.state(public_id), "PIPELINE_WORKING")

    # ---- stage pace ----------------------------------------------------------

    def test_a_burst_is_answered_while_its_images_are_handed_on(self):
        # Every frame after the first is held in the last stage, so the
        # pipeline fills up and the burst's later images wait to be handed
        # on; they are large, so the client cannot send them all ahead.
        public_id = self.create(self.pipeline("burst", hook="held"))
        side = 256
        pixels = os.urandom(side * side * 3)

        def request(n):
            req = pb.InferenceReq(id=public_id)
            img = req.infer_data.images.images.add(id=n, format=pb.RGB, size=len(pixels))
            img.resolution.width, img.resolution.height = side, side
            img.buf.bBuf.value = pixels
            return req
        pulled = []

        def burst():
            for n in range(300):
                pulled.append(n)
                yield request(n)
        open(self.hold, "w").close()
        replies, first_with, ended = [], [], None
        b = st.ImageCall(self.channel(), public_id)
        try:
            call = rpc.InferServiceStub(self.channel()).ImageInfer(burst(), timeout=300)
            try:
                for reply in call:
                    replies.append(reply)
                    if reply.infer_results and not first_with:
                        # The first answer comes while the session's own later
                        # images still wait (they are not all sent yet).
                        first_with.append(len(pulled))
                        b.send(900)
                        os.remove(self.hold)
                    if len(answers(replies)) == 300:
                        call.cancel()
                        break
            except grpc.RpcError as err:
                ended = err.code()
            self.assertTrue(first_with, "the burst's call ended (%s) after %d of its images were sent, with no answer: "
                            "%s" % (ended, len(pulled), replies[-2:]))
            self.assertEqual(len(answers(replies)), 300, "the burst's call ended (%s) with %d answers of 300"
                             % (ended, len(answers(replies))))
            self.assertTrue(b.wait(lambda c: len(answers(c.replies)) >= 1 or c.ended()),
                            "the other client's image was not answered: %s" % b.replies)
        finally:
            if os.path.exists(self.hold):
                os.remove(self.hold)
            b.close()
        self.assertLess(first_with[0], 300, "the first answer came only once all 300 images were sent")
        self.assertEqual([x[0] for x in answers(replies)], list(range(300)))
        self.assertTrue(all(x[1] for x in answers(replies)))
        self.assertEqual([x[0] for x in answers(b.replies)], [900])

    # ---- what every client is told --------------------------------------------

    def test_every_image_of_a_call_is_answered_after_a_refusal_or_an_unload(self):
        public_id = self.create(self.pipeline("refusedfirst"))
        channel = self.channel()
        a, b = st.ImageCall(channel, public_id), st.ImageCall(channel, public_id)
        try:
            # A's first image is refused; the call goes on for its others.
            garbage = pb.InferenceReq(id=public_id)
            img = garbage.infer_data.images.images.add(id=0, format=pb.PNG, size=10)
            img.resolution.width, img.resolution.height = 32, 32
            img.buf.bBuf.value = b"\x89PNG\r\n\x1a\nxx"
            a.feed.put(garbage)
            a.send(1, 2)
            b.send(10)
            self.assertTrue(a.wait(lambda c: len(answers(c.replies)) >= 3 or c.ended()), a.replies)
            self.assertTrue(b.wait(lambda c: len(answers(c.replies)) >= 1 or c.ended()), b.replies)
            got = answers(a.replies)
            self.assertEqual([(x[0], x[1]) for x in got], [(None, False), (1, True), (2, True)], a.replies)
            # After an unload, every later image is refused as unloaded, and
            # the call's last message comes once its client has sent all.
            self.assertEqual(self.agent.client("unload", public_id).code(), "OK")
            a.send(3, 4)
            self.assertTrue(a.wait(lambda c: len(answers(c.replies)) >= 5 or c.ended()), a.replies)
            a.feed.put(None)
            self.assertTrue(a.wait(lambda c: c.ended()), a.replies)
        finally:
            st.close_calls(None, a, b)
        later = answers(a.replies)[3:]
        self.assertEqual(len(later) + announced(a.replies), 2, a.replies)
        for _, ok, message in later:
            self.assertFalse(ok, "an image sent after the unload was answered OK")
            self.assertIn("Pipeline %s has been unloaded" % public_id, message)
        self.assertEqual([r.infer_state == pb.STREAM_EOS for r in a.replies].count(True), 1, a.replies)
        self.assertEqual(a.replies[-1].infer_state, pb.STREAM_EOS, a.replies)

    def test_a_refused_second_stream_ends_with_its_refusal(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="secondstream", hook="slow", loops=20))
        first = subprocess.Popen([h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", self.agent.target,
                                  "stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/a"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_WORKING"), "PIPELINE_WORKING")
            r = self.agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/b", call_timeout=60)
            self.assertIsNone(first.poll())  # the first stream goes on
        finally:
            first.kill()
            first.wait(60)
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(len(r.lines), 1, r)
        self.assertEqual((r.first.get("status", {}).get("code"), r.first.get("infer_state")),
                         ("INTERNAL_ERROR", "STREAM_EOS"), r)
        self.assertIn("Pipeline %s serves another stream session" % public_id, r.first["status"]["message"])

    def test_a_benchmark_answers_for_a_short_stream_and_a_failed_run(self):
        ok = {"pipeline": h.sample_pipeline(self.files.url, name="shortbench"), "infer_data": {"stream": {"url": ""}}}
        r = self.agent.request("benchmark", ok)
        self.assertEqual(r.rc, 0, r)
        records = [line for line in r.lines if line.get("latency")]
        self.assertTrue(records, r)
        self.assertEqual(records[-1], r.lines[-1], r)  # the run's last record ends it
        self.assertTrue(records[-1]["latency"][0]["latency"], r)
        failing = h.sample_pipeline(self.files.url, name="failbench")
        decode = next(s for s in failing["graph"]["sections"] if s["name"] == "Decode")
        decode.pop("file_elements")
        decode["elements"].append({"key": "url", "value": self.files.url + "/media/missing.mp4"})
        r = self.agent.request("benchmark", {"pipeline": failing, "infer_data": {"stream": {"url": ""}}})
        self.assertEqual(r.rc, 1, r)
        self.assertEqual(r.lines[-1].get("status", {}).get("code"), "INTERNAL_ERROR", r)
        self.assertIn("failed: ", r.lines[-1]["status"]["message"])
        self.assertIn("quor_client: the benchmark failed", r.stderr)


if __name__ == "__main__":
    unittest.main()
