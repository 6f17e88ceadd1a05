"""Sessions that share a pipeline, against the running agent: a client's
departure (cancel, death, idle time-out) ends its own call only; a stalled
client slows down only itself; a run that fails ends every session with its
reason while an image a stage fails on fails alone; and whatever a client
does not get (results dropped, images left unanswered when the pipeline goes)
is told to it, by the agent's last message and by the shipped client's exit
status."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402

# Long enough that a call left waiting while another client runs on a loaded
# machine is not ended as idle; short enough for the idle departure case.
IDLE_MS = 10000
FRAME_BYTES = 20000  # results this large fill a paused client's receive window soon

MARKED_WIDTH = 40  # see EXTRA_HOOKS

# Hooks of the failing and recording pipelines, served with the sample hooks.
EXTRA_HOOKS = b"\n\nMARKED_WIDTH = %d\n" % MARKED_WIDTH + b'''

def raise_at_10(obj, frame):
    if frame.get("FrameNo", 0) == 10:
        raise RuntimeError("post-processing refuses frame 10")
    return detections(obj, frame)


def raise_at_3(obj, frame):
    if frame.get("FrameNo", 0) == 3:
        raise RuntimeError("post-processing refuses frame 3")
    return detections(obj, frame)


def paced_20ms(obj, frame):
    time.sleep(0.02)
    return detections(obj, frame)


def paced_200ms(obj, frame):
    time.sleep(0.2)
    return detections(obj, frame)


def never_returns(obj, frame):
    """Notes in /tmp/quor_stuck_<pid> that it was entered, then sleeps for an
    hour: a hook that does not return."""
    open("/tmp/quor_stuck_%d" % os.getpid(), "w").close()
    time.sleep(3600)
    return detections(obj, frame)


def wrong_type(obj, frame):
    return 42


# Pictures MARKED_WIDTH pixels wide are the ones a stage fails on: the
# scaling stage's hook notes their frame numbers for the stages behind (one
# module serves every hook of a pipeline).
_marked = set()


def _is_marked(frame):
    return any("dec_output_%dx" % MARKED_WIDTH in name for name in frame)


def to_scaler_marking(obj, frame):
    if _is_marked(frame):
        _marked.add(frame["FrameNo"])
    return to_scaler(obj, frame)


def to_scaler_hiding_marked(obj, frame):
    """Hands the scaler nothing to scale for a marked picture."""
    return {} if _is_marked(frame) else to_scaler(obj, frame)


def to_network_marked_wrong(obj, frame):
    """Hands the network 10 bytes in place of a marked picture."""
    if frame["FrameNo"] in _marked:
        _marked.discard(frame["FrameNo"])
        return {"data": (np.zeros(10, dtype=np.uint8), 10, (10, 1, 1), (1, 10, 10), -1)}
    return to_network(obj, frame)


def raise_on_marked(obj, frame):
    if frame["FrameNo"] in _marked:
        _marked.discard(frame["FrameNo"])
        raise RuntimeError("post-processing refuses a marked picture")
    return detections(obj, frame)


def recorded(obj, frame):
    """with_frame; every frame it puts out is noted in /tmp/quor_made_<pid>."""
    out = with_frame(obj, frame)
    with open("/tmp/quor_made_%d" % os.getpid(), "a") as f:
        f.write("%d\\n" % frame["FrameNo"])
    return out
'''


def failing_model():
    """An ONNX network that OpenCV loads and runs on zeros of its own input
    size (the agent's model check), and that fails on the pipeline's frames:
    it takes 3x16x16 pictures, the scaler makes 32x32 ones."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    weights = numpy_helper.from_array(np.ones((7, 768), dtype=np.float32), "w")
    bias = numpy_helper.from_array(np.zeros((7,), dtype=np.float32), "b")
    nodes = [helper.make_node("Flatten", ["data"], ["flat"], axis=1),
             helper.make_node("Gemm", ["flat", "w", "b"], ["detection_out"], transB=1)]
    graph = helper.make_graph(nodes, "fails",
                              [helper.make_tensor_value_info("data", TensorProto.FLOAT, ["N", 3, 16, 16])],
                              [helper.make_tensor_value_info("detection_out", TensorProto.FLOAT, ["N", 7])],
                              initializer=[weights, bias])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    return model.SerializeToString()


def image_request(public_id, image_id, size=(32, 32)):
    req = pb.InferenceReq(id=public_id)
    data = h.png(size[0], size[1], image_id)
    img = req.infer_data.images.images.add(id=image_id, format=pb.PNG, size=len(data))
    img.resolution.width, img.resolution.height = size
    img.buf.bBuf.value = data
    return req


class ImageCall:
    """One ImageInfer call through the stubs, fed from a queue (None ends the
    sending side) and read on a thread of its own into `replies`; `reading`
    cleared holds the reading back."""

    def __init__(self, channel, public_id):
        self.public_id = public_id
        self.feed = queue.Queue()
        self.replies = []
        self.arrived = []  # when each reply was read
        self.code = None
        self.reading = threading.Event()
        self.reading.set()
        self.changed = threading.Condition()
        self.asked = 0  # requests gRPC has asked for: each after the one before has gone out
        self.call = rpc.InferServiceStub(channel).ImageInfer(self._requests(), timeout=300)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _requests(self):
        while True:
            self.asked += 1
            request = self.feed.get()
            if request is None:
                return
            yield request

    def sent(self, count):
        """Whether the first `count` requests have gone out."""
        return self.asked > count

    def _read(self):
        try:
            for reply in self.call:
                with self.changed:
                    self.replies.append(reply)
                    self.arrived.append(time.monotonic())
                    self.changed.notify_all()
                self.reading.wait(300)
            code = grpc.StatusCode.OK
        except grpc.RpcError as err:
            code = err.code()
        with self.changed:
            self.code = code
            self.changed.notify_all()

    def send(self, *ids, size=(32, 32)):
        for n in ids:
            self.feed.put(image_request(self.public_id, n, size))

    def results(self):
        with self.changed:
            return [r for r in self.replies if r.infer_results]

    def wait(self, predicate, timeout=180):
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self), timeout)

    def ended(self):
        return self.code is not None

    def close(self):
        self.feed.put(None)
        self.reading.set()
        self.call.cancel()
        self.thread.join(60)


class Camera:
    """Sends one image to `call` every `period` seconds from a thread of
    its own (ids 0, 1, ...), noting when each was sent."""

    def __init__(self, call, period):
        self.call, self.period = call, period
        self.sent = {}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        n = 0
        while not self.stopped.is_set():
            self.sent[n] = time.monotonic()
            self.call.send(n)
            n += 1
            self.stopped.wait(self.period)

    def stop(self):
        self.stopped.set()
        self.thread.join(30)


def close_calls(camera, *calls):
    """Stops `camera` and closes `calls`; either may be None (not made yet)."""
    if camera:
        camera.stop()
    for call in calls:
        if call:
            call.close()


def result_ids(replies):
    return [json.loads(r.infer_results[0].meta_data)["id"] for r in replies if r.infer_results]


def dropped_told(replies):
    return sum(int(m) for r in replies for m in re.findall(r"(\d+) results before this one were dropped",
                                                           r.status.message))


class HalfServer(h.TcpServer):
    """Answers every GET on 127.0.0.1 with `data`'s full length in its header
    and closes the connection after half of the bytes."""

    def __init__(self, data):
        self.data = data
        super().__init__(self._half)
        self.url = "http://127.0.0.1:%d/clip.ts" % self.port

    def _half(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\n\r\n" % len(self.data))
        conn.sendall(self.data[:len(self.data) // 2])


class SessionTest(unittest.TestCase):
    """One agent (ImageInfer idle time-out IDLE_MS) and one file server for
    the class, which also serves the failing model and hooks."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/hooks/agent_hooks.py"] += EXTRA_HOOKS
        cls.files.files["/models/fails.onnx"] = failing_model()
        cls.files.files["/models/garbage.onnx"] = b"this is not an ONNX model" * 10
        cls.tmp = tempfile.mkdtemp(prefix="quor-session-test-")
        try:
            cls.agent = h.hooks_agent(cls.files, "-idle_ms", str(IDLE_MS))
        except BaseException:
            cls.files.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        cls.made = "/tmp/quor_made_%d" % cls.agent.proc.pid
        # Pipelines are made, unloaded and asked for their state through the
        # stubs; the client runs where what a client sees is the point.
        cls.stubs = h.StubClient(cls.agent.target)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        if os.path.exists(cls.made):
            os.remove(cls.made)

    def create(self, pipeline):
        # Through the stubs (other suites' classes borrow this method).
        stubs = h.StubClient(self.agent.target)
        r = stubs.create(pipeline)
        self.assertEqual((r.rc, r.code()), (0, "OK"), r)
        public_id = r.first["pipeline"]["id"]
        self.addCleanup(stubs.unload, public_id)
        return public_id

    @staticmethod
    def drop_line(public_id):
        """What the agent logs when a session of the pipeline `public_id`
        drops a result its client has not taken (its internal id is the
        public id's last part)."""
        return "Pipeline %s: the session took no result for" % public_id.rsplit("-", 1)[1]

    def image_pipeline(self, name, **kw):
        return self.create(h.sample_pipeline(self.files.url, name=name, image=True, **kw))

    def png_files(self, count, prefix):
        return [h.write_temp(self.tmp, "%s%d.png" % (prefix, n), h.png(32, 32, n)) for n in range(count)]

    def channel(self):
        channel = grpc.insecure_channel(self.agent.target, options=[("grpc.max_receive_message_length", 64 << 20)])
        self.addCleanup(channel.close)
        return channel

    def answer_every_camera_image(self, call, camera):
        """Stops `camera` and waits until `call` has an answer to every image
        it sent (or has ended)."""
        camera.stop()
        self.assertTrue(call.wait(lambda c: len(c.results()) == len(camera.sent) or c.ended()), len(call.replies))

    # ---- departures ----------------------------------------------------------

    def test_a_departing_client_ends_only_its_own_call(self):
        def cancel(public_id):
            r = self.agent.client("image-infer", public_id, *self.png_files(2, "cancel"), call_timeout=120)
            self.assertEqual((r.rc, len(r.results())), (0, 2), r)

        def kill(public_id):
            # Waits for more results than it asks for, and dies meanwhile.
            cmd = [h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", self.agent.target, "image-infer", public_id,
                   *self.png_files(2, "kill"), "--max-results", "5"]
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
            try:
                for _ in range(2):
                    self.assertIn("infer_results", proc.stdout.readline())
            finally:
                proc.send_signal(signal.SIGKILL)
                proc.wait(60)
                proc.stdout.close()

        def idle(public_id):
            a = ImageCall(self.channel(), public_id)
            a.send(100)
            self.assertTrue(a.wait(lambda c: c.ended(), timeout=IDLE_MS / 1000.0 + 120))
            self.assertEqual((a.code, len(a.results())), (grpc.StatusCode.CANCELLED, 1))

        for name, depart in (("cancel", cancel), ("kill", kill), ("idle", idle)):
            with self.subTest(departure=name):
                public_id = self.image_pipeline("depart" + name)
                b = ImageCall(self.channel(), public_id)
                # B sends an image every 200 ms meanwhile, as a camera would.
                stop = threading.Event()

                def feed():
                    n = 0
                    while not stop.is_set():
                        b.send(n)
                        n += 1
                        stop.wait(0.2)
                sender = threading.Thread(target=feed)
                sender.start()
                try:
                    self.assertTrue(b.wait(lambda c: len(c.results()) >= 2), b.replies)
                    depart(public_id)
                    # B goes on, and so does the pipeline for newcomers.
                    before = len(b.results())
                    self.assertTrue(b.wait(lambda c: len(c.results()) >= before + 3 or c.ended()), b.replies)
                    self.assertFalse(b.ended(), b.replies)
                    self.assertEqual(self.stubs.state(public_id), "PIPELINE_WORKING")
                    r = self.stubs.image_infer(public_id, self.png_files(1, "late"))
                    self.assertEqual((r.rc, len(r.results())), (0, 1), r)
                finally:
                    stop.set()
                    sender.join(30)
                    b.close()
                ids = result_ids(b.replies)
                self.assertEqual(ids, list(range(len(ids))))
                self.assertTrue(all(r.status.code == pb.ResStatus.OK for r in b.replies), b.replies)

    def test_a_stalled_client_holds_back_only_itself(self):
        # An agent of its own: B stalls for longer than the class's idle time
        # (and for as long as A's call takes on a loaded machine: neither the
        # call's idle time nor the connection's stall time ends it here).
        agent = h.hooks_agent(self.files, "-idle_ms", "600000", "-connection_idle_ms", "600000")
        self.addCleanup(agent.close)
        stubs = h.StubClient(agent.target)
        r = stubs.create(h.sample_pipeline(self.files.url, name="stalled", image=True, hook="with_frame",
                                           frame_bytes=10 * FRAME_BYTES))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        channel = grpc.insecure_channel(agent.target, options=[("grpc.max_receive_message_length", 64 << 20)])
        self.addCleanup(channel.close)
        b = ImageCall(channel, public_id)
        try:
            # B stops reading and sends far more images than the agent queues.
            b.reading.clear()
            b.send(*range(300))
            b.feed.put(None)  # B has sent all its images
            self.assertTrue(b.wait(lambda c: len(c.replies) >= 1))
            # A is answered meanwhile.
            r = stubs.image_infer(public_id, self.png_files(3, "a"))
            self.assertEqual((r.rc, len(r.results())), (0, 3), r)
            # B, reading again, gets every answer and loses none.
            b.reading.set()
            self.assertTrue(b.wait(lambda c: len(c.results()) == 300 or c.ended()), len(b.replies))
            self.assertEqual(result_ids(b.replies), list(range(300)))
            self.assertEqual(dropped_told(b.replies), 0)
        finally:
            b.close()

    def test_a_burst_runs_at_the_stages_pace_while_another_session_is_served(self):
        public_id = self.image_pipeline("burst", hook="paced_20ms")
        timeouts = self.agent.log_text().count("which has read none for")
        # The run has started (which takes its time) before the burst.
        r = self.stubs.image_infer(public_id, self.png_files(1, "warm"))
        self.assertEqual((r.rc, len(r.results())), (0, 1), r)
        a, b = ImageCall(self.channel(), public_id), None
        camera = None
        try:
            sent = time.monotonic()
            a.send(*range(300))
            a.feed.put(None)  # all sent: no idle time-out for A
            b = ImageCall(self.channel(), public_id)
            camera = Camera(b, 0.1)
            self.assertTrue(a.wait(lambda c: len(c.results()) == 300 or c.ended()), len(a.replies))
            self.answer_every_camera_image(b, camera)
        finally:
            close_calls(camera, a, b)
        self.assertEqual(result_ids(a.replies), list(range(300)), (a.code, a.replies[-1:]))
        self.assertEqual(result_ids(b.replies), list(range(len(camera.sent))), (b.code, b.replies[-1:]))
        # Every stage kept reading: no sender gave up waiting for room.
        self.assertEqual(self.agent.log_text().count("which has read none for"), timeouts)
        # The burst's first answer comes soon, and B's images are answered
        # at the stages' pace, not after A's burst.
        arrived = [t for r, t in zip(a.replies, a.arrived) if r.infer_results]
        self.assertLess(arrived[1] - sent, 5.0)
        waited = [t - camera.sent[i] for i, t in zip(result_ids(b.replies),
                                                      [t for r, t in zip(b.replies, b.arrived) if r.infer_results])]
        self.assertLess(max(waited), 8.0, waited)

    def test_another_sessions_results_wait_little_for_a_stalled_client(self):
        public_id = self.image_pipeline("stalling", hook="with_frame", frame_bytes=10 * FRAME_BYTES)
        a, b = ImageCall(self.channel(), public_id), None
        camera = None
        try:
            # A sends 300 images and reads nothing; B sends one every 200 ms.
            a.reading.clear()
            a.send(*range(300))
            self.assertTrue(a.wait(lambda c: len(c.replies) >= 1), a.code)
            b = ImageCall(self.channel(), public_id)
            camera = Camera(b, 0.2)
            self.assertTrue(b.wait(lambda c: len(c.results()) >= 25 or c.ended()), len(b.replies))
            self.assertFalse(b.ended(), (b.code, b.replies))
            self.answer_every_camera_image(b, camera)
        finally:
            close_calls(camera, a, b)
        arrived = [t for r, t in zip(b.replies, b.arrived) if r.infer_results]
        waited = sorted(t - camera.sent[i] for i, t in zip(result_ids(b.replies), arrived))
        self.assertEqual(len(waited), len(camera.sent))
        # B's images wait behind the ones of A the stages already hold (1-2 s
        # on a loaded machine), never for A to read (4-9 s when they did).
        self.assertLess(waited[len(waited) // 2], 3.0, waited)
        self.assertLess(waited[-1], 5.0, waited)

    def test_pictures_one_pixel_thin_are_answered_beside_another_session(self):
        public_id = self.image_pipeline("thin")
        a, b = ImageCall(self.channel(), public_id), ImageCall(self.channel(), public_id)
        camera = Camera(b, 0.2)
        try:
            self.assertTrue(b.wait(lambda c: len(c.results()) >= 1))
            a.send(0, size=(1, 3000))
            a.send(1, size=(3000, 1))
            a.send(2)
            self.assertTrue(a.wait(lambda c: len(c.replies) >= 3 or c.ended()), a.replies)
            before = len(b.results())
            self.assertTrue(b.wait(lambda c: len(c.results()) >= before + 3 or c.ended()), b.replies)
        finally:
            camera.stop()
            a.close()
            b.close()
        self.assertEqual(result_ids(a.replies), [0, 1, 2], a.replies)
        self.assertTrue(all(r.status.code == pb.ResStatus.OK for r in a.replies + b.replies), a.replies + b.replies)
        self.assertEqual(self.stubs.state(public_id), "PIPELINE_WORKING")

    # ---- failed runs -----------------------------------------------------------

    def failing_stream(self, name, case):
        pipeline = h.sample_pipeline(self.files.url, name=name, hook=case.get("hook", "detections"))
        sections = {s["name"]: s for s in pipeline["graph"]["sections"]}
        if "url" in case:
            # A stream input the run cannot open (a request reads no local file).
            sections["Decode"].pop("file_elements")
            sections["Decode"]["elements"].append({"key": "url", "value": case["url"]})
        if "model" in case:
            model = h.file_object(self.files.url + "/models/" + case["model"], case["model"].split(".")[0],
                                  case["model"])
            sections["Inference"]["file_elements"] = [{"key": "model", "file": model}, {"key": "weight", "file": model}]
        return pipeline

    def test_a_failed_run_ends_every_session_with_its_reason(self):
        refused = [("garbagemodel", {"model": "garbage.onnx"}, "garbage.onnx")]
        runs = [
            ("noinput", {"url": self.files.url + "/media/missing.mp4"}, "404"),
            ("failsframes", {"model": "fails.onnx"}, "scale the pictures to the network's input size"),
            ("raises", {"hook": "raise_at_10"}, "post-processing refuses frame 10"),
            ("wrongtype", {"hook": "wrong_type"}, "wrong_type"),
        ]
        for name, case, reason in refused:
            with self.subTest(case=name):
                r = self.stubs.create(self.failing_stream(name, case))
                self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
                self.assertIn(reason, r.first["status"]["message"])
        for name, case, reason in runs:
            with self.subTest(case=name):
                public_id = self.create(self.failing_stream(name, case))
                r = self.agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/x", call_timeout=120)
                self.assertEqual(r.rc, 1, r)
                last = r.lines[-1]
                self.assertEqual(last.get("status", {}).get("code"), "INTERNAL_ERROR", r)
                self.assertIn("The run of pipeline", last["status"]["message"])
                self.assertIn(reason, last["status"]["message"])
                # Only what the run really made reached the client.
                frames = [json.loads(x["meta_data"])["id"] for x in r.results()]
                self.assertEqual(frames, list(range(10)) if name == "raises" else [], r)
                self.assertEqual(self.stubs.state(public_id), "PIPELINE_UNAVAIABLE")

    def test_results_made_before_the_input_fails_reach_the_client(self):
        # The clip three times over as MPEG-TS, served with its full length
        # announced and the connection closed at half of it.
        clip = h.write_temp(self.tmp, "clip.mp4", self.files.files["/media/clip_small.mp4"])
        ts = os.path.join(self.tmp, "clip.ts")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "2", "-i", clip,
                        "-c", "copy", "-f", "mpegts", ts], check=True, timeout=120)
        with open(ts, "rb") as f:
            data = f.read()
        server = HalfServer(data)
        self.addCleanup(server.close)
        if os.path.exists(self.made):
            os.remove(self.made)
        pipeline = self.failing_stream("halfinput", {"url": server.url, "hook": "recorded"})
        public_id = self.create(pipeline)
        r = self.agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/half", call_timeout=120)
        self.assertEqual(r.rc, 1, r)
        last = r.lines[-1]
        self.assertEqual((last.get("infer_state"), last.get("status", {}).get("code")),
                         ("STREAM_EOS", "INTERNAL_ERROR"), r)
        self.assertIn("The run of pipeline", last["status"]["message"])
        with open(self.made) as f:
            made = len(f.read().split())
        told = sum(int(m) for line in r.lines
                   for m in re.findall(r"(\d+) results before this one were dropped",
                                       line.get("status", {}).get("message", "")))
        self.assertGreater(made, 0)
        self.assertEqual(len(r.results()) + told, made, r)

    def test_a_failed_run_is_told_to_restful_sessions(self):
        # A RESTful session gets the state "failed".
        public_id = self.create(self.failing_stream("failrest", {"url": self.files.url + "/media/none.mp4"}))
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url)
            self.assertEqual(r.code(), "OK", r)
            self.assertTrue(receiver.wait_for(1, "POST", "/metadata/"))
            self.assertEqual([req.json.get("state") for req in receiver.recorded("POST", "/metadata/")], ["failed"])

    # ---- failed images ---------------------------------------------------------

    def test_an_image_a_stage_fails_on_fails_alone(self):
        # A sends a marked picture between two others while B sends one
        # every 200 ms: only A's marked image fails, with the stage's reason.
        cases = [
            ("vpp", {"vpp_hook": "to_scaler_hiding_marked"}, "holds no picture to scale"),
            ("hook", {"vpp_hook": "to_scaler_marking", "hook": "raise_on_marked"},
             "post-processing refuses a marked picture"),
            ("inference", {"vpp_hook": "to_scaler_marking", "infer_hook": "to_network_marked_wrong"},
             "scale the pictures to the network's input size"),
            # A hook whose answer no stage can use fails every image alone.
            ("everyimage", {"hook": "wrong_type"}, "wrong_type"),
        ]
        for name, hooks, reason in cases:
            with self.subTest(stage=name):
                public_id = self.image_pipeline("failone" + name, **hooks)
                a, b = None, ImageCall(self.channel(), public_id)
                camera = Camera(b, 0.2)
                try:
                    self.assertTrue(b.wait(lambda c: len(c.results()) >= 1 or c.ended()), b.replies)
                    a = ImageCall(self.channel(), public_id)
                    a.send(0)
                    a.send(1, size=(MARKED_WIDTH, 32))
                    a.send(2)
                    self.assertTrue(a.wait(lambda c: len(c.results()) >= 3 or c.ended()), a.replies)
                    before = len(b.results())
                    self.assertTrue(b.wait(lambda c: len(c.results()) >= before + 3 or c.ended()), b.replies)
                    self.answer_every_camera_image(b, camera)
                finally:
                    close_calls(camera, a, b)
                every = name == "everyimage"
                failing = [0, 1, 2] if every else [1]
                self.assertEqual(result_ids(a.replies), [0, 1, 2], a.replies)
                for reply in a.results():
                    image = json.loads(reply.infer_results[0].meta_data)["id"]
                    if image in failing:
                        self.assertEqual(reply.status.code, pb.ResStatus.INTERNAL_ERROR, reply)
                        self.assertIn("Image %d failed in pipeline" % image, reply.status.message)
                        self.assertIn(reason, reply.status.message)
                    else:
                        self.assertEqual(reply.status.code, pb.ResStatus.OK, reply)
                # B lost nothing, and was told of no error but its own.
                self.assertEqual(result_ids(b.replies), list(range(len(camera.sent))), b.replies[-1:])
                self.assertTrue(all((r.status.code == pb.ResStatus.OK) != every for r in b.results()), b.replies)
                self.assertEqual(self.stubs.state(public_id), "PIPELINE_WORKING")
                if not every:
                    r = self.stubs.image_infer(public_id, self.png_files(1, "after"))
                    self.assertEqual((r.rc, len(r.results())), (0, 1), r)

    def test_a_restful_receiver_is_told_which_image_failed(self):
        public_id = self.image_pipeline("failrestimage", vpp_hook="to_scaler_hiding_marked")
        files = [h.write_temp(self.tmp, "rest%d.png" % n, h.png(width, 32, n))
                 for n, width in enumerate((32, MARKED_WIDTH, 32))]
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url, *files)
            self.assertEqual(r.code(), "OK", r)
            self.assertTrue(receiver.wait_for(3, "POST", "/metadata/"))
            posts = sorted((p.json for p in receiver.recorded("POST", "/metadata/")), key=lambda d: d["id"])
        self.assertEqual([p["id"] for p in posts], [0, 1, 2], posts)
        self.assertEqual(["error" in p for p in posts], [False, True, False], posts)
        self.assertIn("holds no picture to scale", posts[1]["error"])

    def test_a_restful_receiver_gets_the_end_of_the_passes_and_its_unanswered_images(self):
        # Passes that end by themselves end the session with "stream_eos";
        # an unload while images are in the pipeline with "stopped" and the
        # count of those that got no result.
        passes = h.sample_pipeline(self.files.url, name="restpasses", image=True)
        system = passes["graph"]["sections"][0]["elements"]
        system[:] = [e for e in system if e["key"] != "time"] + h.elements([("time", 3)])
        done = self.create(passes)
        slow = self.image_pipeline("restunload", hook="slow")
        # One image a second: the unload comes while most of the 20 are in
        # the pipeline, also on a loaded machine.
        cases = [(done, 3, "stream_eos"), (slow, 20, "stopped")]
        with h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            for public_id, count, state in cases:
                with self.subTest(state=state):
                    files = self.png_files(count, state)
                    r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url + "/" + state, *files)
                    self.assertEqual(r.code(), "OK", r)
                    prefix = "/%s/metadata/" % state
                    self.assertTrue(receiver.wait_for(1, "POST", prefix), receiver.paths()[-3:])
                    if state == "stopped":
                        self.assertEqual(self.stubs.unload(public_id).code(), "OK")

                    def final():
                        return [p.json for p in receiver.recorded("POST", prefix) if "state" in (p.json or {})]
                    deadline = time.time() + 120
                    while not final() and time.time() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(final(), "no final state was posted: %s" % receiver.paths()[-3:])
                    results = [p.json for p in receiver.recorded("POST", prefix) if "id" in (p.json or {})]
                    last = final()[-1]
                    self.assertEqual(last["state"], state, last)
                    self.assertEqual(len(results) + last.get("unanswered", 0), count, (results, last))
                    if state == "stopped":
                        self.assertGreater(last.get("unanswered", 0), 0, last)

    def test_six_images_of_which_one_fails_are_all_answered(self):
        # Another session's image is frame 0; the third of six is frame 3.
        public_id = self.image_pipeline("failcount", hook="raise_at_3")
        other = ImageCall(self.channel(), public_id)
        try:
            other.send(100)
            self.assertTrue(other.wait(lambda c: len(c.results()) == 1))
            r = self.agent.client("image-infer", public_id, *self.png_files(6, "failcount"), call_timeout=120)
            other.send(101)
            self.assertTrue(other.wait(lambda c: len(c.results()) == 2 or c.ended()), other.replies)
        finally:
            other.close()
        self.assertEqual(result_ids(other.replies), [100, 101], other.replies)
        self.assertTrue(all(x.status.code == pb.ResStatus.OK for x in other.replies), other.replies)
        answers = [line for line in r.lines if line.get("infer_results")]
        self.assertEqual([json.loads(x["infer_results"][0]["meta_data"])["id"] for x in answers], list(range(6)), r)
        failed = [x for x in answers if x.get("status", {}).get("code") == "INTERNAL_ERROR"]
        self.assertEqual(len(failed), 1, r)
        self.assertIn("Image 2 failed", failed[0]["status"]["message"])
        self.assertIn("post-processing refuses frame 3", failed[0]["status"]["message"])
        self.assertEqual(r.rc, 1, r)
        self.assertIn("quor_client: 1 of 6 images failed", r.stderr)
        self.assertNotIn("not answered", r.stderr)
        self.assertEqual(self.stubs.state(public_id), "PIPELINE_WORKING")

    # ---- accounting ------------------------------------------------------------

    def test_an_unload_racing_images_leaves_none_untold(self):
        # One picture a second: the unload comes while the images are in
        # the pipeline, or (120 of them, more than its stages hold) while
        # many still wait for it in the session.
        for count in (30, 120):
            with self.subTest(images=count):
                public_id = self.image_pipeline("race%d" % count, hook="slow")
                files = self.png_files(count, "race")
                cmd = [h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", self.agent.target, "--timeout", "120",
                       "image-infer", public_id, *files]
                proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    lines = [proc.stdout.readline()]
                    self.assertIn("infer_results", lines[0])
                    self.assertEqual(self.stubs.unload(public_id).code(), "OK")
                    out, err = proc.communicate(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                lines += out.splitlines()
                replies = [json.loads(line) for line in lines if line.strip()]
                self.assertEqual(proc.returncode, 1, (lines, err))
                missed = re.search(r"quor_client: (\d+) of %d images were not answered" % count, err)
                self.assertTrue(missed and int(missed.group(1)) > 0, err)
                # The agent's last message counts every image it was sent
                # and did not answer: exactly what the client missed.
                self.assertEqual(replies[-1].get("infer_state"), "STREAM_EOS", lines)
                told = re.search(r"(\d+) images were not answered", replies[-1]["status"].get("message", ""))
                self.assertTrue(told, replies[-1])
                self.assertEqual(int(told.group(1)), int(missed.group(1)), (replies[-1], err))

    def test_an_unload_while_the_client_pauses_tells_every_result_it_missed(self):
        if os.path.exists(self.made):
            os.remove(self.made)
        public_id = self.create(h.sample_pipeline(self.files.url, name="paused", hook="recorded",
                                                  frame_bytes=FRAME_BYTES, loops=50))
        req = pb.InferenceReq(id=public_id)
        req.infer_data.stream.url = "rtmp://127.0.0.1/live/paused"
        stream = rpc.InferServiceStub(self.channel()).StreamInfer(req, timeout=300)
        replies = [next(stream)]
        # The agent drops results once the paused client has taken none for
        # a while; then the pipeline is unloaded.
        deadline = time.time() + 120
        dropping = self.drop_line(public_id)
        while dropping not in self.agent.log_text() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn(dropping, self.agent.log_text())
        unloaded = []
        unload = threading.Thread(target=lambda: unloaded.append(self.stubs.unload(public_id)))
        unload.start()
        replies += list(stream)
        unload.join(120)
        self.assertEqual(unloaded[0].code(), "OK", unloaded)
        self.assertEqual(replies[-1].infer_state, pb.STREAM_EOS)
        with open(self.made) as f:
            made = len(f.read().split())
        received = sum(1 for r in replies if r.infer_results)
        self.assertEqual(received + dropped_told(replies), made)

    def test_a_client_that_missed_results_exits_non_zero_with_the_count(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="slowclient", hook="with_frame",
                                                  frame_bytes=FRAME_BYTES, loops=50))
        cmd = [h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", self.agent.target, "--timeout", "300",
               "stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/slow"]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn("infer_results", proc.stdout.readline())
            # Its own session's drops (another pipeline's would not do); the
            # agent logs the first and then every hundredth. The client is
            # let go at the first, whether it came before the pause (a slow
            # client on a loaded machine) or during it: waiting for the next
            # line could outlast -connection_idle_ms, after which the agent
            # closes a connection whose client takes nothing.
            dropping = self.drop_line(public_id)
            proc.send_signal(signal.SIGSTOP)
            deadline = time.time() + 120
            while dropping not in self.agent.log_text() and time.time() < deadline:
                time.sleep(0.05)
            self.assertIn(dropping, self.agent.log_text())
            proc.send_signal(signal.SIGCONT)
            # The stream need not run to its end: the unload's last message
            # counts what was dropped since the last result.
            self.assertEqual(self.stubs.unload(public_id).code(), "OK")
            out, err = proc.communicate(timeout=300)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.communicate()
        dropped = sum(int(m) for m in re.findall(r"(\d+) results before this one were dropped", out))
        self.assertGreater(dropped, 0, err)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("quor_client: %d results were dropped" % dropped, err)

    def test_a_slow_receiver_gets_the_final_state_when_the_pipeline_is_unloaded(self):
        def slow(request):
            time.sleep(0.1)  # the receiver's own pace
            return 200, "{}"
        public_id = self.create(h.sample_pipeline(self.files.url, name="slowreceiver", hook="with_frame",
                                                  frame_bytes=1000, loops=50))
        with h.HttpServer(handler=slow) as receiver:
            r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url)
            self.assertEqual(r.code(), "OK", r)
            self.assertTrue(receiver.wait_for(10, "POST", "/metadata/"))
            self.assertEqual(self.stubs.unload(public_id).code(), "OK")
            posts = self._final_state(receiver)
            self.assertTrue(posts, "the receiver did not get the final state; its last posts: %s; the agent's "
                            "lines on posts:\n%s" % (
                                [post.json for post in receiver.recorded("POST", "/metadata/")[-3:]],
                                "\n".join(line for line in self.agent.log_text().splitlines()
                                          if "post" in line.lower() or "exception" in line.lower())[-3000:]))
            # The unload cuts the post in flight, whose bytes the receiver
            # may read after the final state's, on a connection of its own;
            # nothing else follows the final state.
            final = next(n for n, post in enumerate(posts) if (post.json or {}).get("state") == "stopped")
            after = [post.json for post in posts[final + 1:]]
            self.assertLessEqual(len(after), 1, "posts after the final state: %s" % after)

    @staticmethod
    def _final_state(receiver, timeout=60):
        """The metadata posts once one of them is the final state, or []."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            posts = receiver.recorded("POST", "/metadata/")
            if any((post.json or {}).get("state") == "stopped" for post in posts):
                return posts
            time.sleep(0.05)
        return []

    def test_a_refused_image_starts_nothing(self):
        public_id = self.image_pipeline("garbagepng")
        garbage = h.write_temp(self.tmp, "garbage.png", b"\x89PNG\r\n\x1a\n" + b"garbage" * 20)
        r = self.agent.client("image-infer", public_id, garbage, "--width", 32, "--height", 32, call_timeout=120)
        self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
        self.assertEqual(self.stubs.state(public_id), "PIPELINE_READY")

    def test_idle_calls_are_watched_without_a_thread_each(self):
        # Twenty calls that wait for their clients hold twenty of the
        # server's threads (one a call), and no further one each.
        public_id = self.image_pipeline("watched")
        before = self.agent.threads()
        calls = []
        try:
            for _ in range(20):
                call = ImageCall(self.channel(), public_id)
                call.feed.put(refused_request(public_id))
                calls.append(call)
            for n, call in enumerate(calls):
                self.assertTrue(call.wait(lambda c: len(c.replies) >= 1 or c.ended(), timeout=60),
                                "call %d got no answer to its refused request" % n)
            self.assertFalse(any(c.ended() for c in calls), [c.code for c in calls])
            grown = self.agent.threads() - before
        finally:
            close_calls(None, *calls)
        self.assertLess(grown, 30, "20 open calls took %d more threads" % grown)


def refused_request(public_id):
    """A request ImageInfer refuses (it names a stream, not images) and
    answers, and whose call goes on."""
    req = pb.InferenceReq(id=public_id)
    req.infer_data.stream.url = "rtmp://127.0.0.1/live/refused"
    return req



if __name__ == "__main__":
    unittest.main()
