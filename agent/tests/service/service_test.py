"""PipelineService, InferService, PipelineInferService and MicroBenchmark
against the running agent, driven by the command-line client: Create with
its downloads and configuration file, PipelineStatus and Unload, stream,
image and RESTful inference on the sample pipeline, the temporary pipelines
with their heartbeats and latency records, and the refusals of requests the
agent must not act on."""
import glob
import json
import os
import random
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402


class AgentTest(unittest.TestCase):
    """One agent and one file server for the whole class; Python files are
    trusted only from the server's /hooks/ folder."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.agent = h.hooks_agent(cls.files)
        cls.tmp = h.class_temp_dir(cls, "agentimg")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def create(self, pipeline):
        r = h.StubClient(self.agent.target).create(pipeline)
        self.assertEqual((r.rc, r.code()), (0, "OK"), r)
        return r.first["pipeline"]["id"]

    def unload(self, public_id):
        r = h.StubClient(self.agent.target).unload(public_id)
        self.assertEqual(r.code(), "OK", r)
        return r

    def stub_call(self, make):
        """Calls the agent through the generated stubs (for requests the
        client cannot make); returns (replies, gRPC code)."""
        with grpc.insecure_channel(self.agent.target) as channel:
            try:
                return make(channel), grpc.StatusCode.OK
            except grpc.RpcError as err:
                return None, err.code()


class PipelineServiceTest(AgentTest):
    def test_create_downloads_into_storage_and_writes_the_configuration_file(self):
        pipeline = h.sample_pipeline(self.files.url, name="layout")
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        self.assertNotIn("message", r.first["status"])
        created = r.first["pipeline"]
        self.assertRegex(created["id"], r"^%s-\d+$" % h.AGENT_ID)
        self.assertEqual(created["state"], "PIPELINE_READY")

        storage = self.agent.storage
        model = os.path.join(storage, "tiny_detect/1/v_tiny_detect_1/tiny_detect.onnx")
        hooks = os.path.join(storage, "agent_hooks/1/v_agent_hooks_1/agent_hooks.py")
        with open(model, "rb") as f:
            self.assertEqual(f.read(), self.files.files["/models/tiny_detect.onnx"])
        self.assertTrue(os.path.isfile(hooks))
        configs = glob.glob(os.path.join(storage, "layout/1/*.cfg"))
        self.assertEqual(len(configs), 1)
        self.assertRegex(os.path.basename(configs[0]), r"^\d+\.cfg$")
        expected = []
        for section in pipeline["graph"]["sections"]:
            expected.append("[%s]" % section["name"])
            expected += ["%s=%s" % (e["key"], e["value"]) for e in section.get("elements", [])]
            expected += ["%s=%s:%s" % (e["key"], hooks, e["method"]) for e in section.get("py_elements", [])]
            expected += ["%s=%s" % (e["key"], os.path.join(storage, e["file"]["name"], "1", "v_%s_1" % e["file"]["name"],
                                                           e["file"]["file_name"]))
                         for e in section.get("file_elements", [])]
        with open(configs[0]) as f:
            self.assertEqual(f.read(), "\n".join(expected) + "\n")

        # The agent id part of the public id is not compared with anything.
        internal = created["id"].split("-", 1)[1]
        self.assertEqual(self.agent.state("someone-" + internal), "PIPELINE_READY")
        unloaded = self.unload(created["id"])
        self.assertEqual(unloaded.first["pipeline"]["state"], "PIPELINE_DESTROY")
        self.assertEqual(self.agent.state(created["id"]), "INVALID_REQ")
        self.assertEqual(self.agent.client("unload", created["id"]).code(), "INVALID_REQ")
        # Downloads and configuration files stay; a second pipeline reuses them.
        count = len(self.files.recorded("GET"))
        self.unload(self.create(h.sample_pipeline(self.files.url, name="layout")))
        self.assertEqual(len(self.files.recorded("GET")), count)
        self.assertTrue(os.path.isfile(model))
        self.assertEqual(len(glob.glob(os.path.join(storage, "layout/1/*.cfg"))), 2)

    def test_ids_that_cannot_be_split_are_invalid_requests(self):
        for command in ("pipeline-status", "unload"):
            for bad in ("nodash", "trailing-"):
                r = self.agent.client(command, bad)
                self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
                self.assertEqual(r.first["status"]["message"],
                                 'Invalid request! "%s" is not a pipeline id: expected the id Create answered, '
                                 '<agent id>-<number>' % bad)

    def test_refused_descriptions_fetch_and_write_nothing(self):
        base = h.sample_pipeline(self.files.url, name="refused")
        untrusted = h.sample_pipeline(self.files.url, name="refused", hooks_url=self.files.url + "/other/h.py")
        bad_name = json.loads(json.dumps(base))
        bad_name["graph"]["sections"][3]["file_elements"][0]["file"]["name"] = ".."
        line_break = json.loads(json.dumps(base))
        line_break["graph"]["sections"][0]["elements"].append({"key": "log", "value": "1\n[System]\nlog=31"})
        long_line = json.loads(json.dumps(base))
        long_line["graph"]["sections"][0]["elements"].append({"key": "k", "value": "v" * 600})
        ffmpeg = dict(base, type="FFMPEG_STREAM")
        no_resolution = dict(base, output_params={"data_type": "IMAGE"})
        before = len(self.files.requests)
        for name, pipeline in (("untrusted python", untrusted), ("name ..", bad_name), ("line break", line_break),
                               ("long line", long_line), ("ffmpeg", ffmpeg), ("no resolution", no_resolution)):
            with self.subTest(name):
                r = self.agent.create(pipeline)
                self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
                self.assertTrue(r.first["status"]["message"].startswith("Invalid request!"), r)
        self.assertEqual(len(self.files.requests), before)
        self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "refused")))
        self.assertIn("py_origins", self.agent.log_text())


class StorageWithBlankTest(unittest.TestCase):
    def test_a_storage_root_with_a_blank_refuses_pipelines(self):
        # The pipeline's command line ("-f <path>") is cut at blanks: the
        # agent's own side, and the client is told why.
        with h.model_server() as files, h.hooks_agent(files, storage="with blank") as agent:
            r = agent.create(h.sample_pipeline(files.url))
            self.assertEqual((r.rc, r.code()), (1, "INTERNAL_ERROR"), r)
            self.assertIn("holds a blank, which the pipeline's command line cannot carry; the agent's storage root "
                          "(-s) must not hold blanks", r.first["status"]["message"])
            self.assertEqual(files.requests, [])
            self.assertIn("holds a blank", agent.log_text())


class RelativeStorageTest(unittest.TestCase):
    def test_a_relative_storage_root_lies_in_the_agents_folder(self):
        with h.model_server() as files, h.hooks_agent(files, relative_storage=True) as agent:
            r = agent.create(h.sample_pipeline(files.url, name="relative"))
            self.assertEqual((r.rc, r.code()), (0, "OK"), r)
            public_id = r.first["pipeline"]["id"]
            s = agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/1")
            self.assertEqual(len(s.results()), h.CLIP_FRAMES, s)
            self.assertTrue(os.path.isdir(os.path.join(agent.storage, "relative")))
            self.assertEqual(agent.client("unload", public_id).rc, 0)


def damaged_before_key_frames(folder):
    """An H.264 clip of 100 pictures (an IDR picture every 25, three
    B-frames) made in `folder`, damaged right before each key frame where
    FFmpeg's decoder sees the damage: its bytes."""
    intact = os.path.join(folder, "idr.mkv")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25",
                    "-frames:v", "100", "-c:v", "libx264", "-bf", "3", "-g", "25", intact], check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pos,size,flags", "-of", "csv=p=0", intact],
                           check=True, capture_output=True, text=True).stdout.split()
    packets = [(int(pos), int(size), "K" in flags) for size, pos, flags in (p.split(",")[:3] for p in probe)]
    with open(intact, "rb") as f:
        clean = f.read()

    def noisy(data, packet, seed):
        pos, size, _ = packet
        at = pos + size // 2 - min(size // 2, 30)
        noise = random.Random(seed)
        return data[:at] + bytes(noise.randrange(256) for _ in range(60)) + data[at + 60:]

    def seen(data):
        path = os.path.join(folder, "try.mkv")
        with open(path, "wb") as f:
            f.write(data)
        said = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-i", path, "-f", "null", "-"],
                              capture_output=True, text=True).stderr
        return "[h264 @" in said

    damaged = clean
    keys = [n for n, p in enumerate(packets) if p[2] and n > 0]
    assert len(keys) == 3, keys
    for k in keys:
        seed = next(s for s in range(1, 31) if seen(noisy(clean, packets[k - 1], s)))
        damaged = noisy(damaged, packets[k - 1], seed)
    return damaged


class DamagedStreamTest(AgentTest):
    """StreamInfer over a damaged clip on frame threads: the decoder says of
    the packet before each key frame that it is damaged only after the key
    frame has gone to it, and is restarted there; what it gave of the key
    frame and the packets after it the first time is not handed on."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files.files["/media/damaged.mkv"] = damaged_before_key_frames(cls.tmp)

    def stream(self, threads, tries):
        pipeline = h.sample_pipeline(self.files.url, name="damaged%d" % threads)
        for section in pipeline["graph"]["sections"]:
            if section["name"] == "Decode":
                section["elements"] = [e for e in section["elements"] if e["key"] != "thread"]
                section["elements"].append({"key": "thread", "value": str(threads)})
                section["file_elements"] = [{"key": "url", "file": h.file_object(
                    self.files.url + "/media/damaged.mkv", "damaged", "damaged.mkv")}]
        public_id = self.create(pipeline)
        runs = []
        for _ in range(tries):
            r = h.StubClient(self.agent.target).stream_infer(public_id, "rtmp://127.0.0.1/live/1")
            self.assertEqual((r.rc, r.grpc_status()), (0, "OK"), r)
            runs.append([(int(res.get("frame_id", 0)), res.get("meta_data")) for res in r.results()])
        self.unload(public_id)
        return runs

    def test_frame_threads_hand_on_the_pictures_one_thread_does_in_every_try(self):
        """Eight streams on two decoder threads, four and eight: the results
        of each are those of one thread, frame by frame (a picture handed on
        twice, or out of order, would give one more result, or another's)."""
        one = self.stream(1, 1)[0]
        self.assertGreater(len(one), 50)
        self.assertEqual([f for f, _ in one], list(range(len(one))))
        for threads in (2, 4, 8):
            for n, run in enumerate(self.stream(threads, 8)):
                self.assertEqual(len(run), len(one), "%d threads, try %d: %d results, one thread %d"
                                 % (threads, n, len(run), len(one)))
                self.assertEqual(run, one, "%d threads, try %d" % (threads, n))


class StreamInferTest(AgentTest):
    def test_results_of_every_frame_then_the_end_of_stream(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="stream"))
        r = self.agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/1")
        self.assertEqual(r.rc, 0, r)
        frames = sorted(int(res.get("frame_id", 0)) for res in r.results())
        self.assertEqual(frames, list(range(h.CLIP_FRAMES)))
        meta = json.loads(r.results()[0]["meta_data"])
        self.assertIn("detections", meta)
        self.assertEqual(r.states()[-1], "STREAM_EOS")
        # Its stream has ended: the status says a new stream starts a new
        # run, and one does.
        self.assertEqual(self.agent.state(public_id), "PIPELINE_STOPPED")
        again = self.agent.client("stream-infer", public_id, "--url", "rtmp://127.0.0.1/live/2")
        self.assertEqual((again.rc, len(again.results())), (0, h.CLIP_FRAMES), again)
        self.unload(public_id)

    def test_a_cancelled_stream_stops_the_pipeline(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="cancel", hook="slow"))
        started = time.time()
        r = self.agent.client("stream-infer", public_id, "--max-results", 1)
        self.assertEqual(r.rc, 0, r)
        self.assertLess(time.time() - started, 40)
        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_STOPPED"), "PIPELINE_STOPPED")
        self.assertIn("Deadline exceeded or Client cancelled, has been abandon!", self.agent.log_text())
        self.unload(public_id)

    def test_requests_the_agent_refuses(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="refusals"))
        cases = (("no dash", ["stream-infer", "nodash"], "INVALID_REQ",
                  'Invalid request! "nodash" is not a pipeline id: expected the id Create answered, '
                  '<agent id>-<number>'),
                 ("http url", ["stream-infer", public_id, "--url", "http://127.0.0.1/x"], "INVALID_REQ",
                  'Invalid request! Invalid stream url "http://127.0.0.1/x": an RTMP stream needs an rtmp:// url'),
                 ("unknown pipeline", ["stream-infer", h.AGENT_ID + "-42"], "INVALID_REQ",
                  'Invalid request! There is no pipeline "%s-42": it was never created, or it has been unloaded'
                  % h.AGENT_ID))
        for name, args, code, message in cases:
            with self.subTest(name):
                r = self.agent.client(*args, call_timeout=60)
                self.assertEqual((r.rc, r.code(), r.first["status"].get("message")), (1, code, message), r)
                self.assertEqual(len(r.lines), 1, r)
        # Named by name rather than id: refused on the stream.
        req = pb.InferenceReq(name=pb.InferenceReq.NameIdentity(name="refusals", version="1"))
        req.infer_data.stream.url = ""
        replies, code = self.stub_call(lambda ch: list(rpc.InferServiceStub(ch).StreamInfer(req, timeout=60)))
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual([r.status.code for r in replies], [pb.ResStatus.INVALID_REQ])
        self.assertEqual(self.agent.state(public_id), "PIPELINE_READY")
        self.unload(public_id)


class ImageInferTest(AgentTest):
    def image_files(self, count, encoded):
        files = []
        for n in range(count):
            if encoded:
                files.append(h.write_temp(self.tmp, "img%d.png" % n, h.png(64, 48, n)))
            else:
                files.append(h.write_temp(self.tmp, "img%d.rgb" % n, h.raw_rgb(64, 48, n)))
        return files

    def test_raw_and_encoded_images_get_their_results(self):
        for encoded, extra in ((False, ["--format", "RGB", "--width", 64, "--height", 48]), (True, [])):
            with self.subTest(encoded=encoded):
                public_id = self.create(h.sample_pipeline(self.files.url, name="images", image=True))
                r = self.agent.client("image-infer", public_id, *self.image_files(3, encoded), "--first-id", 10,
                                      *extra, call_timeout=120)
                self.assertEqual(r.rc, 0, r)
                ids = sorted(json.loads(res["meta_data"])["id"] for res in r.results())
                self.assertEqual(ids, [10, 11, 12], r)
                self.unload(public_id)

    def test_a_known_box_reaches_the_client_as_the_network_gave_it(self):
        # The sample network's first box is fixed, (0.25, 0.25, 0.75, 0.75)
        # with label 1, and its confidence is the picture's mean brightness:
        # a solid grey picture tells exactly what the client must read.
        grey = bytes([0x99]) * (64 * 48 * 3)
        path = h.write_temp(self.tmp, "grey.rgb", grey)
        public_id = self.create(h.sample_pipeline(self.files.url, name="knownbox", image=True))
        r = self.agent.client("image-infer", public_id, path, "--format", "RGB", "--width", 64, "--height", 48,
                              call_timeout=120)
        self.assertEqual(r.rc, 0, r)
        detections = json.loads(r.results()[0]["meta_data"])["detections"]
        self.assertEqual(len(detections), 2, detections)
        first, second = detections
        self.assertEqual(first["label_id"], "1.000000")
        self.assertAlmostEqual(first["confidence"], 0x99 / 255.0, places=4)
        self.assertEqual(first["box"], {"x_min": 0.25, "x_max": 0.75, "y_min": 0.25, "y_max": 0.75})
        self.assertEqual(second["label_id"], "2.000000")
        box = second["box"]
        self.assertTrue(0 <= box["x_min"] <= 0.5 <= box["x_max"] <= 1, box)
        self.assertTrue(0 <= box["y_min"] <= 0.5 <= box["y_max"] <= 1, box)
        self.unload(public_id)

    def test_an_unknown_pipeline_does_not_hold_the_call_open(self):
        started = time.time()
        r = self.agent.client("image-infer", h.AGENT_ID + "-42", *self.image_files(1, True), call_timeout=60)
        self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
        self.assertLess(time.time() - started, 30)

    def test_bad_images_are_refused_and_the_next_is_served(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="badimages", image=True))
        good = h.png(64, 48)

        def request(size, data, image_id):
            req = pb.InferenceReq(id=public_id)
            img = req.infer_data.images.images.add(id=image_id, format=pb.PNG, size=size)
            img.resolution.width, img.resolution.height = 64, 48
            img.buf.bBuf.value = data
            return req

        def call(channel):
            replies = []
            stream = rpc.InferServiceStub(channel).ImageInfer(
                iter([request(len(good) + 1, good, 1), request(0, good, 2), request(len(good), good, 3)]),
                timeout=60)
            for reply in stream:
                replies.append(reply)
                if reply.infer_results:
                    stream.cancel()
                    break
            return replies
        replies, code = self.stub_call(call)
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual([r.status.code for r in replies[:2]], [pb.ResStatus.INVALID_REQ] * 2)
        self.assertEqual(json.loads(replies[-1].infer_results[0].meta_data)["id"], 3)
        self.assertIn("gives the size %d but carries only %d bytes" % (len(good) + 1, len(good)),
                      self.agent.log_text())
        self.unload(public_id)

    def test_refused_images_are_answered_and_start_no_session(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="refusedimages", image=True))
        good = h.png(64, 48)

        def request(**fields):
            req = pb.InferenceReq(id=public_id)
            img = req.infer_data.images.images.add(id=1, format=fields.get("format", pb.PNG),
                                                   size=fields.get("size", len(good)))
            if fields.get("resolution", True):
                img.resolution.width, img.resolution.height = 64, 48
            if fields.get("floats"):
                img.buf.fBuf.value.extend([0.5] * 16)
            else:
                img.buf.bBuf.value = good
            return req

        bad = [request(size=0), request(format=99), request(format=pb.RGB, resolution=False), request(floats=True)]
        started = time.time()
        replies, code = self.stub_call(lambda ch: list(rpc.InferServiceStub(ch).ImageInfer(iter(bad), timeout=60)))
        # Every image answered, and the call ends once the client has sent
        # them, with its last message.
        self.assertEqual(code, grpc.StatusCode.OK)
        self.assertEqual([(pb.InferState.Name(r.infer_state), pb.ResStatus.Code.Name(r.status.code)) for r in replies],
                         [("SUCCESS", "INVALID_REQ")] * len(bad) + [("STREAM_EOS", "OK")])
        self.assertLess(time.time() - started, 30)

        # The client's image-infer answers an image that cannot be decoded,
        # with its reason, without a deadline of its own.
        garbage = h.write_temp(self.tmp, "bad.png", b"\x89PNG\r\n\x1a\n" + b"garbage" * 20)
        r = self.agent.client("image-infer", public_id, garbage, timeout=120)
        self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
        self.assertIn("cannot be read", r.first["status"]["message"])
        self.unload(public_id)

    def test_a_client_that_cancels_ends_the_session(self):
        public_id = self.create(h.sample_pipeline(self.files.url, name="imgcancel", image=True))
        r = self.agent.client("image-infer", public_id, *self.image_files(1, True), call_timeout=60)
        self.assertEqual(r.rc, 0, r)
        # The cancel ends that call only: the pipeline serves the next client.
        self.assertEqual(self.agent.state(public_id), "PIPELINE_WORKING")
        r = self.agent.client("image-infer", public_id, *self.image_files(2, True), call_timeout=60)
        self.assertEqual((r.rc, len(r.results())), (0, 2), r)
        # An unloaded pipeline takes no more images; the session that asked
        # ends, and so does the call.
        self.unload(public_id)
        started = time.time()
        r = self.agent.client("image-infer", public_id, *self.image_files(1, True), call_timeout=60)
        self.assertEqual((r.rc, r.code()), (1, "INVALID_REQ"), r)
        self.assertLess(time.time() - started, 30)


class RestfulInferTest(AgentTest):
    def test_results_are_posted_to_the_callback(self):
        receiver = h.HttpServer()
        try:
            public_id = self.create(h.sample_pipeline(self.files.url, name="restful"))
            internal = public_id.split("-", 1)[1]
            r = self.agent.client("restful-infer", public_id, "--cb-url", receiver.url + "/cb")
            self.assertEqual((r.rc, r.first), (0, {"status": {}}), r)
            prefix = "/cb/metadata/" + internal
            self.assertTrue(receiver.wait_for(h.CLIP_FRAMES + 1, "POST", prefix), receiver.requests[-3:])
            bodies = [json.loads(b) for _, _, b in receiver.recorded("POST", prefix)]
            self.assertEqual(sorted(b["id"] for b in bodies if "detections" in b), list(range(h.CLIP_FRAMES)))
            # The stream ended by itself.
            self.assertEqual(bodies[-1].get("state"), "stream_eos")
            bad = self.agent.client("restful-infer", "nodash", "--cb-url", receiver.url)
            self.assertEqual(bad.code(), "INVALID_REQ", bad)
            self.unload(public_id)
        finally:
            receiver.close()


class TemporaryPipelineTest(AgentTest):
    def pipeline_request(self, pipeline, images=False):
        req = {"pipeline": pipeline, "infer_data": {"stream": {"url": ""}}}
        if images:
            req["infer_data"] = {"images": {"images": []}}
        return req

    def gone(self, internal, timeout=120):
        return self.agent.wait_state("x-" + internal, "INVALID_REQ", timeout) == "INVALID_REQ"

    def test_stream_runs_to_its_end_and_the_pipeline_is_unloaded(self):
        r = self.agent.request("pipeline-infer", self.pipeline_request(h.sample_pipeline(self.files.url,
                                                                                          name="temp")))
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(len(r.results()), h.CLIP_FRAMES)
        self.assertEqual(r.states()[-1], "STREAM_EOS")
        internal = r.lines[0]["id"]
        self.assertTrue(all(line["id"] == internal for line in r.lines), r)
        self.assertTrue(self.gone(internal))

    def test_heartbeats_until_the_deadline_then_the_pipeline_is_unloaded(self):
        req = self.pipeline_request(h.sample_pipeline(self.files.url, name="beat", hook="slow"))
        # A session beats every five seconds or more once its pipeline is
        # made; a loaded machine may spend a whole deadline making it, so the
        # deadline is doubled until one call saw a beat (the slow hook's clip
        # lasts longer than the last deadline).
        for deadline in (8, 16, 32):
            r = self.agent.request("pipeline-infer", req, call_timeout=deadline)
            self.assertEqual(r.grpc_status(), "DEADLINE_EXCEEDED", r)
            beats = [line for line in r.lines if line.get("infer_state") == "HEARTBEAT"]
            self.assertLessEqual(len(beats), deadline // 5, r)
            if beats:
                break
        self.assertTrue(beats, r)
        self.assertTrue(self.gone(beats[0]["id"]))
        self.assertIn("has abandon the pipeline: " + beats[0]["id"], self.agent.log_text())

    def test_refusals_leave_no_pipeline(self):
        untrusted = h.sample_pipeline(self.files.url, name="temprefused", hooks_url=self.files.url + "/x/h.py")
        cases = (("images", self.pipeline_request(h.sample_pipeline(self.files.url), images=True), "INVALID_REQ"),
                 ("untrusted python", self.pipeline_request(untrusted), "INVALID_REQ"),
                 ("no graph", self.pipeline_request({"name": "n", "version": "1"}), "INVALID_REQ"))
        unloads = self.agent.log_text().count("unloadPipeline the pipeline")
        for name, req, code in cases:
            with self.subTest(name):
                for command in ("pipeline-infer", "benchmark"):
                    r = self.agent.request(command, req)
                    self.assertEqual((r.rc, r.code(), len(r.lines)), (1, code, 1), r)
        # Nothing was created, so nothing was unloaded.
        self.assertEqual(self.agent.log_text().count("unloadPipeline the pipeline"), unloads)

    def test_benchmark_sends_latency_records_and_unloads_its_pipeline(self):
        req = self.pipeline_request(h.sample_pipeline(self.files.url, name="bench", hook="slow"))
        req["type"] = ["LATENCY"]
        r = self.agent.client("benchmark", "-", "--max-results", 1, stdin=json.dumps(req))
        self.assertEqual(r.rc, 0, r)
        record = next(line for line in r.lines if line.get("latency"))
        self.assertTrue(record["latency"][0]["latency"], r)
        self.assertGreater(int(record["latency"][0]["ts"]), 0)
        deadline = time.time() + 30
        while time.time() < deadline and "Done to call DoBenchmark" not in self.agent.log_text():
            time.sleep(0.2)
        log = self.agent.log_text()
        created = re.findall(r"unloadPipeline the pipeline: (\d+)", log)
        self.assertTrue(created, log[-3000:])
        self.assertTrue(self.gone(created[-1]))


class AuthTest(unittest.TestCase):
    """With -auth: tokens issued and verified by a loopback auth service, and
    every pipeline reachable by the token that made it only."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.auth = h.AuthService()
        cls.agent = h.hooks_agent(cls.files, "-auth", "-auth_url", cls.auth.url)
        cls.tmp = h.class_temp_dir(cls, "agentauth")
        cls.owner = os.path.join(cls.tmp, "owner.token")
        cls.other = os.path.join(cls.tmp, "other.token")
        # Any call without a token gets one: here Unload, which authenticates
        # before it looks at the id.
        for token_file in (cls.owner, cls.other):
            cls.agent.client("unload", "nodash", token_file=token_file)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.auth.close()
        cls.files.close()

    def as_owner(self, *args, **kw):
        return self.agent.client(*args, token_file=self.owner, **kw)

    def as_other(self, *args, **kw):
        return self.agent.client(*args, token_file=self.other, **kw)

    def test_tokens_are_issued_once_and_kept(self):
        self.assertEqual(len(self.auth.issued), 2)
        with open(self.owner) as f:
            self.assertEqual(f.read(), self.auth.issued[0])
        log = self.agent.log_text()
        for token in self.auth.issued:
            self.assertNotIn(token, log)

    def test_a_pipeline_is_reached_by_its_owner_only(self):
        r = self.agent.create(h.sample_pipeline(self.files.url, name="owned", image=True), token_file=self.owner)
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        image = h.write_temp(self.tmp, "a.png", h.png(64, 48))
        refused = {
            "status": self.as_other("pipeline-status", public_id),
            "unload": self.as_other("unload", public_id),
            "stream": self.as_other("stream-infer", public_id, call_timeout=60),
            "image": self.as_other("image-infer", public_id, image, call_timeout=60),
            "restful": self.as_other("restful-infer", public_id, "--cb-url", "http://127.0.0.1:9/cb"),
        }
        for name, r in refused.items():
            with self.subTest(name):
                self.assertEqual((r.rc, r.grpc_status()), (2, "PERMISSION_DENIED"), r)
        # The refused Unload left the pipeline to its owner.
        r = self.as_owner("pipeline-status", public_id)
        self.assertEqual(r.first["pipeline"][0]["state"], "PIPELINE_READY", r)
        r = self.as_owner("image-infer", public_id, image, call_timeout=60)
        self.assertEqual((r.rc, len(r.results())), (0, 1), r)
        self.assertEqual(self.as_owner("unload", public_id).code(), "OK")
        # Its ownership record went with it.
        self.assertEqual(self.as_owner("pipeline-status", public_id).grpc_status(), "PERMISSION_DENIED")

    def test_a_token_the_service_refuses_is_refused(self):
        bad = os.path.join(self.tmp, "bad.token")
        with open(bad, "w") as f:
            f.write("forged")
        r = self.agent.create(h.sample_pipeline(self.files.url, name="forged"), token_file=bad)
        self.assertEqual(r.grpc_status(), "PERMISSION_DENIED", r)
        self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "forged")))

    def test_a_temporary_pipeline_runs_for_its_caller_and_leaves_no_record(self):
        req = {"pipeline": h.sample_pipeline(self.files.url, name="tempauth"), "infer_data": {"stream": {}}}
        r = self.agent.request("pipeline-infer", req, token_file=self.owner)
        # OK: its owner was recorded, and removed once it was unloaded.
        self.assertEqual((r.rc, r.grpc_status(), r.states()[-1]), (0, "OK", "STREAM_EOS"), r)
        internal = r.lines[0]["id"]
        self.assertEqual(self.as_owner("pipeline-status", "x-" + internal).grpc_status(), "PERMISSION_DENIED")


if __name__ == "__main__":
    unittest.main(verbosity=2)
