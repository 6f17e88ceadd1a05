"""What one client can make the running quor-agent spend: counts in a
pipeline description, downloads (their size, and their life after the call
that asked for them), the size of an image request, and calls that are
opened and left silent. Threads and memory are read from /proc."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as h2  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from agent_harness import ASAN_ENV, log_bytes, rss_mb, wait_for  # noqa: E402

IDLE_MS = 1500


class RawServer:
    """Answers one connection with a body of a million bytes sent two bytes a
    second, or with `unannounced`, a body of that many bytes sent at once
    without a Content-Length; `closed` is set once the client has dropped
    the connection."""

    def __init__(self, unannounced=0):
        self.unannounced = unannounced
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.accepted = threading.Event()
        self.closed = threading.Event()
        self.stopping = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.sock.getsockname()[1]

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.accepted.set()
        with conn:
            conn.recv(65536)
            try:
                if self.unannounced:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * self.unannounced)
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
                while not self.stopping.is_set():
                    conn.sendall(b"xx")
                    time.sleep(1)
            except OSError:
                self.closed.set()

    def close(self):
        self.stopping.set()
        self.sock.close()


def storage_files(agent):
    found = []
    for folder, _, names in os.walk(agent.storage):
        found += [os.path.join(folder, n) for n in names]
    return found


def with_model(pipeline, url):
    """`pipeline` with its model and weight files fetched from `url`."""
    for section in pipeline["graph"]["sections"]:
        for element in section.get("file_elements", []):
            element["file"] = h.file_object(url, "big", "big.onnx")
    return pipeline


def with_element(pipeline, section_name, key, value):
    for section in pipeline["graph"]["sections"]:
        if section["name"] == section_name:
            section["elements"] = [e for e in section["elements"] if e["key"] != key]
            section["elements"].append({"key": key, "value": str(value)})
    return pipeline


class LimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.files.files["/models/big.onnx"] = b"x" * (2 << 20)  # past the 1 MiB limit below
        cls.agent = h.hooks_agent(cls.files, "-download_max_mb", "1", "-idle_ms", str(IDLE_MS))
        cls.tmp = h.class_temp_dir(cls, "agentlimits")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def test_a_pipeline_over_the_budget_is_refused_at_create(self):
        """Counts past the agent's ceilings, too many streams times threads,
        and pictures too large for the streams: each refused when the
        pipeline is created, with the key, its value and the limit, and
        nothing started."""
        before = self.agent.threads()
        # The header of a 16000x16000 PNG, as a file the request has the
        # agent download (a request reads no local file).
        self.files.files["/media/huge.png"] = h.png(1, 1)[:33].replace(
            struct.pack(">II", 1, 1), struct.pack(">II", 16000, 16000), 1)
        huge = h.file_object(self.files.url + "/media/huge.png", "huge", "huge.png")
        big_out = [{"key": "out", "value": "(16384,16384,0)"}] * 8
        vpp_outs = [{"key": "out", "value": "(0,0,16384,16384,0)"}] * 4
        cases = (
            ([("Decode", "thread", 100000)], "[Decode] thread is 100000, above the agent's limit of 256"),
            ([("Inference", "batch", 100000)], "[Inference] batch is 100000, above the agent's limit of 64"),
            ([("System", "nreq", 65)], "[System] nreq is 65, above the agent's limit of 64"),
            ([("System", "density", 100000)], "[System] density is 100000, above the agent's limit of 64 "
                                              "(-max_density)"),
            ([("System", "density", 24), ("Decode", "thread", 256)],
             "[System] density 24 x 259 stage threads per stream + 1 CPU inference threads is 6217, above the "
             "agent's limit of 512 (-max_pipeline_threads)"),
            ([("Decode", "train_thread", "1:1000")],
             "[Decode] train_thread range's maximum is 1000, above the agent's limit of 256"),
            ([("System", "density", 64), ("Decode", "train_thread", "1:8")],
             "[System] density 64 x 11 stage threads per stream + 1 CPU inference threads is 705"),
            ([("Decode", "extra", big_out)], "the pictures of [System] density 1 streams take 8192 MiB (4 bytes a "
                                             "pixel; the largest is [Decode] out (16384x16384)), above the agent's "
                                             "limit of 1024 MiB (-max_picture_mb)"),
            # An output holds its scaling surface and the picture cut out of it.
            ([("Vpp", "extra", vpp_outs)], "take 8192 MiB (4 bytes a pixel; the largest is [Vpp] out "
                                           "(16384x16384))"),
            ([("System", "density", 8), ("Decode", "file", huge)],
             "the pictures of [System] density 8 streams take 7813 MiB (4 bytes a pixel; the largest is [Decode] "
             "url "),
        )
        for n, (changes, reason) in enumerate(cases):
            with self.subTest(changes=str(changes)[:80]):
                pipeline = h.sample_pipeline(self.files.url, name="budget%d" % n)
                for section, key, value in changes:
                    if key == "extra":
                        for s in pipeline["graph"]["sections"]:
                            if s["name"] == section:
                                s["elements"] += value
                    elif key == "file":
                        for s in pipeline["graph"]["sections"]:
                            if s["name"] == section:
                                s["file_elements"] = [{"key": "url", "file": value}]
                    else:
                        with_element(pipeline, section, key, value)
                r = self.agent.create(pipeline)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn(reason, r.first["status"].get("message", ""), r)
                if n < 5:  # (the log holds a client's first five of a kind in every 10 s, and counts the rest)
                    self.assertIn(reason, self.agent.log_text())
                self.assertLess(self.agent.threads(), before + 10)

    def test_a_video_input_counts_at_the_size_its_container_gives(self):
        """A downloaded clip is charged at its pictures' size, so an out of
        0x0 (the input's size) cannot hide it; a file whose size cannot be
        read, and a playlist that reaches a host file, are refused."""
        clip = os.path.join(self.tmp, "tall.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=2048x2048:rate=1",
                        "-frames:v", "1", "-c:v", "libx264", "-preset", "ultrafast", clip], check=True, timeout=120)
        with open(clip, "rb") as f:
            self.files.files["/media/tall.mp4"] = f.read()
        self.files.files["/media/noise.mp4"] = bytes(range(256)) * 8
        self.files.files["/media/list.m3u8"] = (
            "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:%s\n#EXT-X-ENDLIST\n"
            % os.path.join(h.FIXTURES, "clip_small.mp4")).encode()
        cases = (
            ("tall.mp4", [("System", "density", 40), ("Decode", "out", "(0,0,3)")],
             "the pictures of [System] density 40 streams take 1280 MiB (4 bytes a pixel; the largest is [Decode] "
             "url "),
            ("noise.mp4", [], "noise.mp4 cannot be read: "),
            ("list.m3u8", [], None),
        )
        for name, changes, reason in cases:
            with self.subTest(name):
                pipeline = h.sample_pipeline(self.files.url, name="video_" + name.split(".")[0])
                for section, key, value in changes:
                    with_element(pipeline, section, key, value)
                decode = next(sec for sec in pipeline["graph"]["sections"] if sec["name"] == "Decode")
                decode["file_elements"] = [{"key": "url", "file": h.file_object(
                    self.files.url + "/media/" + name, "video_" + name.split(".")[0], name)}]
                r = self.agent.create(pipeline)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                if reason:
                    self.assertIn(reason, r.first["status"].get("message", ""), r)
        # The clip itself, at a density the budget holds, is taken.
        pipeline = h.sample_pipeline(self.files.url, name="video_ok")
        with_element(pipeline, "Decode", "out", "(0,0,3)")
        next(sec for sec in pipeline["graph"]["sections"] if sec["name"] == "Decode")["file_elements"] = [
            {"key": "url", "file": h.file_object(self.files.url + "/media/tall.mp4", "video_tall", "tall.mp4")}]
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        self.agent.client("unload", r.first["pipeline"]["id"])

    def test_a_network_input_is_held_to_the_picture_budget_when_its_pictures_arrive(self):
        """A stream's size is not known at Create: its run fails with the
        reason once its pictures arrive larger than -max_picture_mb allows,
        and one within it runs to its end."""
        stream = os.path.join(self.tmp, "tall.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=2048x2048:rate=1",
                        "-frames:v", "2", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", stream],
                       check=True, timeout=120)
        with open(stream, "rb") as f:
            self.files.files["/media/tall.ts"] = f.read()
        with h.hooks_agent(self.files, "-max_picture_mb", "20") as agent:
            # 2048x2048 pictures and an out of their size: 32 MiB; into 64x64: 16 MiB.
            for out, fails in (("(0,0,3)", True), ("(64,64,3)", False)):
                with self.subTest(out=out):
                    pipeline = h.sample_pipeline(self.files.url, name="net_" + ("big" if fails else "small"))
                    with_element(pipeline, "Decode", "out", out)
                    with_element(pipeline, "Decode", "url", self.files.url + "/media/tall.ts")
                    next(sec for sec in pipeline["graph"]["sections"] if sec["name"] == "Decode")["file_elements"] = []
                    r = agent.create(pipeline)
                    self.assertEqual(r.code(), "OK", r)
                    public_id = r.first["pipeline"]["id"]
                    run = agent.client("stream-infer", public_id)
                    last = run.lines[-1] if run.lines else {}
                    message = last.get("status", {}).get("message", "")
                    if fails:
                        self.assertIn("The stream's 2048x2048 pictures are refused: the run's pictures would take 32 "
                                      "MiB", message, run.lines[-1:])
                        self.assertIn("(-max_picture_mb)", message)
                    else:
                        self.assertEqual(len(run.results()), 2, run.lines[-1:])
                        self.assertEqual(message, "", run.lines[-1:])
                    agent.client("unload", public_id)

    def test_a_network_stream_too_large_for_the_budget_is_refused_before_its_streams_decode(self):
        """8 streams of one 4096x4096 http stream and -max_picture_mb 100:
        the first stream to learn the size from the stream's parameters
        counts all eight at it and refuses the run, so the agent's memory
        stays near the budget instead of growing by eight decoders' pictures."""
        stream = os.path.join(self.tmp, "huge.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4096x4096:rate=2",
                        "-frames:v", "4", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mpegts", stream],
                       check=True, timeout=300)
        with open(stream, "rb") as f:
            self.files.files["/media/huge.ts"] = f.read()
        with h.hooks_agent(self.files, "-max_picture_mb", "100",
                           env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"}) as agent:
            agent.cap_memory(4096)
            pipeline = h.sample_pipeline(self.files.url, name="net_huge")
            with_element(pipeline, "System", "density", 8)
            with_element(pipeline, "Decode", "url", self.files.url + "/media/huge.ts")
            next(sec for sec in pipeline["graph"]["sections"] if sec["name"] == "Decode")["file_elements"] = []
            r = agent.create(pipeline)
            self.assertEqual(r.code(), "OK", r)
            with open("/proc/%d/clear_refs" % agent.proc.pid, "w") as f:
                f.write("5")  # VmHWM from now
            before = agent._status("VmHWM") // 1024
            run = agent.client("stream-infer", r.first["pipeline"]["id"])
            message = (run.lines[-1] if run.lines else {}).get("status", {}).get("message", "")
            self.assertIn("The stream's 4096x4096 pictures are refused: the run's pictures would take", message,
                          run.lines[-1:])
            self.assertIn("of its 8 stream(s) at this size", message)
            self.assertEqual(run.results(), [])
            self.assertLess(agent._status("VmHWM") // 1024 - before, 200)

    def test_a_download_past_the_limit_is_refused_and_leaves_nothing(self):
        pipeline = with_model(h.sample_pipeline(self.files.url, name="bigmodel"), self.files.url + "/models/big.onnx")
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertIn("the file is larger than the download limit of 1048576 bytes", self.agent.log_text())
        self.assertEqual([f for f in storage_files(self.agent) if "big" in os.path.basename(f)], [])

    def test_a_download_of_unannounced_length_stops_at_the_limit(self):
        server = RawServer(unannounced=2 << 20)
        try:
            pipeline = with_model(h.sample_pipeline(self.files.url, name="unannounced"), server.url + "/big.onnx")
            r = self.agent.create(pipeline)
            self.assertEqual(r.code(), "INVALID_REQ", r)
            self.assertIn("Cannot download \"%s/big.onnx\": the file is larger than the download limit of "
                          "1048576 bytes" % server.url, self.agent.log_text())
            self.assertEqual([f for f in storage_files(self.agent) if "big" in os.path.basename(f)], [])
        finally:
            server.close()

    def test_a_download_stops_when_its_call_ends(self):
        slow = RawServer()
        try:
            pipeline = with_model(h.sample_pipeline(self.files.url, name="slowmodel"), slow.url + "/big.onnx")
            r = self.agent.create(pipeline, call_timeout=3)
            self.assertEqual(r.grpc_status(), "DEADLINE_EXCEEDED", r)
            self.assertTrue(slow.accepted.is_set())
            # Without the call the download has no one to serve: it stops.
            self.assertTrue(slow.closed.wait(30), self.agent.log_text()[-3000:])
            self.assertEqual([f for f in storage_files(self.agent) if "big" in os.path.basename(f)], [])
        finally:
            slow.close()

    def test_a_raw_1080p_image_is_received(self):
        public_id = self.agent.create(h.sample_pipeline(self.files.url, name="fullhd", image=True)).first["pipeline"]["id"]
        image = h.write_temp(self.tmp, "fullhd.rgb", bytes(1920 * 1080 * 3))
        r = self.agent.client("image-infer", public_id, image, "--format", "RGB", "--width", 1920, "--height", 1080,
                              call_timeout=120)
        self.assertEqual((r.rc, len(r.results())), (0, 1), r)
        self.assertEqual(self.agent.client("unload", public_id).code(), "OK")

    def test_silent_image_calls_end_after_the_idle_time(self):
        before = self.agent.threads()
        release = threading.Event()
        codes = []
        lock = threading.Lock()

        def silent_call(channel):
            code, _ = h.silent_image_call(channel, release, 120)
            with lock:
                codes.append(code)

        with grpc.insecure_channel(self.agent.target) as channel:
            started = time.time()
            calls = [threading.Thread(target=silent_call, args=(channel,)) for _ in range(4)]
            for c in calls:
                c.start()
            for c in calls:
                c.join(60)
            elapsed = time.time() - started
            release.set()
            self.assertEqual(codes, [grpc.StatusCode.CANCELLED] * 4)
            self.assertGreaterEqual(elapsed, IDLE_MS / 1000.0)
            self.assertLess(elapsed, 60)
            status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=30)
            self.assertEqual(status.status.code, pb.ResStatus.OK)
        self.assertIn("The ImageInfer call is ended: it sent no request the pipeline took, and waited for no "
                      "answer, for %d ms (-idle_ms)" % IDLE_MS, self.agent.log_text())
        # The calls' threads are given back.
        deadline = time.time() + 30
        while time.time() < deadline and self.agent.threads() > before + 2:
            time.sleep(0.1)
        self.assertLessEqual(self.agent.threads(), before + 2)


class BudgetTotalsTest(unittest.TestCase):
    """The budget across pipelines: their number and their threads, given
    back when a pipeline is unloaded."""

    def test_pipelines_and_threads_across_pipelines(self):
        files = h.model_server()
        try:
            with h.hooks_agent(files, "-max_pipelines", "3", "-max_threads", "25") as agent:
                def create(name, density):
                    return agent.create(with_element(h.sample_pipeline(files.url, name=name), "System", "density",
                                                     density))

                # The sample pipeline: 4 stages a stream and 1 CPU inference
                # thread, so 9 threads at density 2 and 5 at density 1.
                ids = []
                for name in ("a", "b"):
                    r = create(name, 2)
                    self.assertEqual(r.code(), "OK", r)
                    ids.append(r.first["pipeline"]["id"])
                r = create("c", 2)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn("the threads of all pipelines (18 held, 9 asked) is 27, above the agent's limit of 25 "
                              "(-max_threads)", r.first["status"]["message"])
                r = create("d", 1)
                self.assertEqual(r.code(), "OK", r)
                r = create("e", 1)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn("the number of pipelines is 4, above the agent's limit of 3 (-max_pipelines)",
                              r.first["status"]["message"])
                # An unloaded pipeline gives its share back.
                self.assertEqual(agent.client("unload", ids[0]).code(), "OK")
                self.assertEqual(create("c", 2).code(), "OK")
        finally:
            files.close()


class UnloadTest(unittest.TestCase):
    def test_unload_of_a_pipeline_still_stopping_says_so_and_the_unload_finishes(self):
        files = h.model_server()
        hold = None
        try:
            with h.hooks_agent(files) as agent:
                hold = "/tmp/sorv_hold_%d" % agent.proc.pid
                open(hold, "w").close()
                r = agent.create(h.sample_pipeline(files.url, name="held", hook="held", loops=1000))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                stream = threading.Thread(target=agent.client, args=("stream-infer", public_id), daemon=True)
                stream.start()
                deadline = time.time() + 120
                while time.time() < deadline and not os.path.exists(hold + ".entered"):
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(hold + ".entered"), agent.log_text()[-3000:])
                # A first Unload stops the pipeline, which waits for the
                # frame held in its hook. Its call is not given a short
                # deadline: on a loaded machine a deadline can pass before
                # the call reaches the agent, which then never hears of it.
                first = []
                unload = threading.Thread(target=lambda: first.append(agent.client("unload", public_id)))
                unload.start()
                self.assertEqual(agent.wait_state(public_id, "PIPELINE_STOPPING"), "PIPELINE_STOPPING")
                # A second Unload says that the pipeline is still stopping.
                r = agent.client("unload", public_id)
                self.assertEqual(r.code(), "UNAVAILABLE", r)
                self.assertEqual(r.first["status"]["message"],
                                 "The pipeline is still stopping: it is unloaded once it has stopped")
                self.assertEqual(r.first["pipeline"]["state"], "PIPELINE_STOPPING")
                # Once the frame is let go the pipeline stops and is gone.
                os.remove(hold)
                deadline = time.time() + 120
                while time.time() < deadline and agent.state(public_id).startswith("PIPELINE_"):
                    time.sleep(0.2)
                self.assertFalse(agent.state(public_id).startswith("PIPELINE_"), agent.state(public_id))
                unload.join(180)
                self.assertEqual(len(first), 1)
                stream.join(60)
        finally:
            files.close()
            for path in (hold, hold and hold + ".entered"):
                if path and os.path.exists(path):
                    os.remove(path)


def images_request(public_id, images):
    """An ImageInfer request of the (width, height, PNG bytes) `images`."""
    req = pb.InferenceReq(id=public_id)
    for n, (width, height, data) in enumerate(images):
        img = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(data))
        img.resolution.width, img.resolution.height = width, height
        img.buf.bBuf.value = data
    return req


def image_call(channel, requests, timeout=120, whole=False):
    """One ImageInfer call sending `requests`, ended by the client after its
    first reply (a session lasts until its pipeline stops; with `whole` the
    call runs to its end): the replies' (code name, message), and the call's
    gRPC status code name (CANCELLED when the client ended it)."""
    replies = []
    call = rpc.InferServiceStub(channel).ImageInfer(iter(requests), timeout=timeout)
    try:
        for res in call:
            replies.append((pb.ResStatus.Code.Name(res.status.code), res.status.message))
            if not whole:
                call.cancel()
        return replies, "OK"
    except grpc.RpcError as err:
        return replies, err.code().name


class ImageBudgetTest(unittest.TestCase):
    """The decoded size of image requests: charged before anything is
    decoded, against one limit for all requests in flight, and given back
    when their pictures are freed. The agent's address space is capped so
    that a fault fails the test rather than the machine."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.agent = h.hooks_agent(cls.files, "-max_image_mb", "100")
        cls.hold = "/tmp/sorv_hold_%d" % cls.agent.proc.pid
        # Its scaler holds the pictures while the test needs them.
        pipeline = h.sample_pipeline(cls.files.url, name="held", image=True)
        for section in pipeline["graph"]["sections"]:
            for element in section.get("py_elements", []):
                if element["method"] == "to_scaler":
                    element["method"] = "held_scaler"
        r = cls.agent.create(pipeline)
        cls.public_id = r.first["pipeline"]["id"]
        cls.agent.cap_memory(1024)
        cls.channel = grpc.insecure_channel(cls.agent.target)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.agent.close()
        cls.files.close()
        for path in (cls.hold, cls.hold + ".entered"):
            if os.path.exists(path):
                os.remove(path)

    def small_image_is_served(self):
        replies, code = image_call(self.channel, [images_request(self.public_id, [(32, 32, h.png(32, 32))])])
        self.assertEqual([c for c, _ in replies], ["OK"], replies)

    def test_a_request_over_the_budget_alone_is_refused_before_decoding(self):
        # Twelve 1-bit 8192x8192 PNGs of a few kilobytes: 256 MiB each once
        # converted, 192 more for the one being decoded.
        before = self.agent._status("VmHWM") // 1024
        huge = h.png_1bit(8192, 8192)
        replies, code = image_call(self.channel, [images_request(self.public_id, [(8192, 8192, huge)] * 12)])
        self.assertEqual(replies, [("INVALID_REQ", "Invalid request! the request's 12 images take 3264 MiB once "
                                                   "decoded (4 bytes a pixel, and 3 more a pixel of the largest "
                                                   "encoded image while it is decoded), above the agent's limit of 100 MiB "
                                                   "for the images of all requests in flight (-max_image_mb): send "
                                                   "fewer or smaller images at a time; the request's 12 images are "
                                                   "refused: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11")])
        self.assertLess(self.agent._status("VmHWM") // 1024 - before, 150)
        self.small_image_is_served()

    def test_a_request_that_others_leave_no_room_for_waits_its_turn(self):
        # 2048x2048: 16 MiB converted and 12 while decoded, so a request of
        # four takes 76 MiB of the 100, and one more does not fit while they
        # are held.
        image = (2048, 2048, h.png(2048, 2048))
        open(self.hold, "w").close()
        try:
            held = threading.Thread(target=image_call, args=(self.channel, [
                images_request(self.public_id, [image] * 4)]), daemon=True)
            held.start()
            deadline = time.time() + 120
            while time.time() < deadline and not os.path.exists(self.hold + ".entered"):
                time.sleep(0.05)
            self.assertTrue(os.path.exists(self.hold + ".entered"), self.agent.log_text()[-3000:])
            # The call, refused all it sent, ends with its last message.
            replies, code = image_call(self.channel, [images_request(self.public_id, [image])], whole=True)
            self.assertEqual((code, [c for c, _ in replies]), ("OK", ["UNAVAILABLE", "OK"]), replies)
            # The last small picture may still be on its way out.
            # The code's text comes first, as in every refusal.
            self.assertRegex(replies[0][1], r"^Unavailable! the request's 1 images take 28 MiB once decoded \(4 bytes "
                                            r"a pixel, and 3 more a pixel of the largest encoded image while it is "
                                            r"decoded\) while the image requests in flight hold 7[67] MiB of the "
                                            r"agent's limit "
                                            r"of 100 MiB \(-max_image_mb\): send the request again when they are "
                                            r"done; the request's image is refused: 0$")
        finally:
            os.remove(self.hold)
        held.join(120)
        # Once their pictures are freed the share is back.
        deadline = time.time() + 120
        while time.time() < deadline:
            replies, code = image_call(self.channel, [images_request(self.public_id, [image])])
            if [c for c, _ in replies] != ["UNAVAILABLE"]:
                break
            time.sleep(0.2)
        self.assertEqual([c for c, _ in replies], ["OK"], replies)


class ImageMemoryTest(unittest.TestCase):
    """An agent that runs out of memory while converting an image fails that
    request with the reason, and serves the next one."""

    def test_an_allocation_that_fails_fails_its_request_only(self):
        files = h.model_server()
        # A sanitizer's allocator then answers null, as the C library's does.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "allocator_may_return_null=1"}
        try:
            with h.hooks_agent(files, "-max_image_mb", "4096", env=env) as agent:
                r = agent.create(h.sample_pipeline(files.url, name="oom", image=True))
                public_id = r.first["pipeline"]["id"]
                with grpc.insecure_channel(agent.target) as channel:
                    # Room for neither 192 MiB of decoded rows nor 256 MiB of pixels.
                    agent.cap_memory(160)
                    replies, code = image_call(channel, [images_request(
                        public_id, [(8192, 8192, h.png_1bit(8192, 8192))])])
                    self.assertEqual(replies, [("INTERNAL_ERROR", "Internal error! Image 0 for pipeline %s cannot be "
                                                                  "converted: the agent has no memory for its pixels "
                                                                  "now" % public_id)])
                    replies, code = image_call(channel, [images_request(public_id, [(32, 32, h.png(32, 32))])])
                    self.assertEqual([c for c, _ in replies][:1], ["OK"], replies)
                    status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=30)
                    self.assertEqual(status.status.code, pb.ResStatus.OK)
        finally:
            files.close()

    def test_a_pipeline_keeps_no_picture_of_the_requests_it_has_answered(self):
        # A raw 4096x4096 image (64 MiB of pixels) to each of three image
        # pipelines, each answered: once the first has been served (the
        # allocators then have what such a request takes), the other two
        # together add less than the 128 MiB two kept copies of the image
        # would hold (what the allocators' caches of the threads that serve
        # them keep moves by tens of MiB on a busy host). (Each pipeline kept a
        # copy of the pixels of the largest image it had scaled until it was
        # unloaded, which -max_image_mb did not count.)
        files = h.model_server()
        try:
            with h.hooks_agent(files, "-max_image_mb", "256", env=ASAN_ENV) as agent:
                ids = [agent.create(h.sample_pipeline(files.url, name="kept%d" % n, image=True)).first["pipeline"]["id"]
                       for n in range(3)]
                options = [("grpc.max_send_message_length", 80 << 20)]
                raw = pb.InferenceReq()
                img = raw.infer_data.images.images.add(id=0, format=pb.BGRA, size=64 << 20)
                img.resolution.width = img.resolution.height = 4096
                img.buf.bBuf.value = bytes(64 << 20)
                grown = []
                with grpc.insecure_channel(agent.target, options=options) as channel:
                    for public_id in ids:
                        raw.id = public_id
                        replies, _ = image_call(channel, [raw])
                        self.assertEqual([c for c, _ in replies], ["OK"], replies)
                        grown.append(rss_mb(agent))
                self.assertLess(grown[-1] - grown[0], 128, "the agent's memory grew by %d MiB as two more image "
                                "pipelines each answered one image, after the first had (%s MiB)" % (
                                    grown[-1] - grown[0], grown))
        finally:
            files.close()

    def test_images_of_a_caller_that_has_gone_are_not_decoded(self):
        files = h.model_server()
        try:
            with h.hooks_agent(files, "-max_image_mb", "4096") as agent:
                r = agent.create(h.sample_pipeline(files.url, name="gone", image=True))
                public_id = r.first["pipeline"]["id"]
                agent.cap_memory(2048)
                with grpc.insecure_channel(agent.target) as channel:
                    # Each takes a good part of a second to decode: the call's
                    # deadline passes long before the last.
                    image = (4096, 4096, h.png_1bit(4096, 4096))
                    replies, code = image_call(channel, [images_request(public_id, [image] * 40)], timeout=1)
                    self.assertEqual(code, "DEADLINE_EXCEEDED", replies)
                    deadline = time.time() + 120
                    text = "has gone (cancelled or past its deadline): decoding stopped after "
                    while time.time() < deadline and text not in agent.log_text():
                        time.sleep(0.1)
                    self.assertIn(text, agent.log_text())
                    self.assertNotIn(" 40 of its 40 images", agent.log_text())
        finally:
            files.close()


class ConnectionsTest(unittest.TestCase):
    """Connections that open no call: at most -max_connections are held,
    each is closed after -connection_idle_ms, and the agent serves again
    once the flood has been closed. File handles are read from /proc."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])  # and empty SETTINGS

    def test_silent_connections_are_bounded_and_closed(self):
        # From four hosts, each holding at most its quarter of the 40.
        hosts = ["127.0.0.%d" % n for n in (21, 22, 23, 24)]
        with h.Agent("-max_connections", "40", "-connection_idle_ms", "2000") as agent:
            def handles():
                return len(os.listdir("/proc/%d/fd" % agent.proc.pid))

            before = handles()
            for kind, hello in (("preface and SETTINGS", self.PREFACE), ("nothing", b"")):
                with self.subTest(kind=kind):
                    socks = []
                    try:
                        for n in range(120):
                            sock = socket.create_connection(("127.0.0.1", agent.port), timeout=60,
                                                            source_address=(hosts[n % 4], 0))
                            if hello:
                                sock.sendall(hello)
                            socks.append(sock)
                        most = handles()
                        # Three handles a connection: its socket and the two
                        # ends of its relay to gRPC.
                        self.assertLessEqual(most, before + 40 * 3 + 5)
                        # Each is closed by the agent: at once past the bound,
                        # after the idle time otherwise.
                        for sock in socks:
                            while True:
                                try:
                                    if not sock.recv(65536):
                                        break
                                except ConnectionResetError:
                                    break
                    finally:
                        for sock in socks:
                            sock.close()
                    deadline = time.time() + 60
                    while time.time() < deadline and handles() > before + 2:
                        time.sleep(0.1)
                    self.assertLessEqual(handles(), before + 2)
                    with grpc.insecure_channel(agent.target) as channel:
                        status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=30)
                        self.assertEqual(status.status.code, pb.ResStatus.OK)
            self.assertIn("Refused a connection: the agent holds 40 connections, its most", agent.log_text())


def varint(n):
    out = b""
    while True:
        low, n = n & 0x7F, n >> 7
        if not n:
            return out + bytes([low])
        out += bytes([low | 0x80])


def length_field(number, payload):
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def field_number(message, name):
    return message.DESCRIPTOR.fields_by_name[name].number


class CallsTest(unittest.TestCase):
    """What a call costs the server before and while its handler runs: the
    size of its request, and the call threads it holds."""

    @classmethod
    def setUpClass(cls):
        cls.agent = h.Agent()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()

    def hwm_mb(self):
        return self.agent._status("VmHWM") // 1024

    def raw_call(self, method, payload, response):
        with grpc.insecure_channel(self.agent.target, options=[("grpc.max_send_message_length", 1 << 30)]) as ch:
            call = ch.unary_unary(method, request_serializer=lambda b: b, response_deserializer=response.FromString)
            try:
                call(payload, timeout=120)
                return "OK", ""
            except grpc.RpcError as err:
                return err.code().name, err.details()

    def test_only_image_calls_take_large_messages(self):
        # A Create of 32 MiB of empty elements (16 million of them once
        # parsed), and an AgentStatus carrying 20 MiB in an unknown field:
        # refused from their size, before they are parsed.
        element = length_field(field_number(pb.Graph.Section, "elements"), b"")
        section = length_field(field_number(pb.Graph, "sections"), element * (16 << 20))
        graph = length_field(field_number(pb.Pipeline, "graph"), section)
        create = length_field(field_number(pb.PipelineCreateReq, "pipeline"), graph)
        cases = (
            ("/quor.grpcService.PipelineService/Create", create, pb.PipelineCreateRes, 4 << 20),
            ("/quor.grpcService.AgentService/AgentStatus", length_field(1000, b"x" * (20 << 20)), pb.AgentStatusRes,
             64 << 10),
        )
        for method, payload, response, limit in cases:
            with self.subTest(method=method):
                before = self.hwm_mb()
                code, details = self.raw_call(method, payload, response)
                self.assertEqual(code, "RESOURCE_EXHAUSTED", details)
                self.assertIn("The request of %d bytes is larger than the %d bytes \"%s\" takes" %
                              (len(payload), limit, method), details)
                self.assertLess(self.hwm_mb() - before, 150)
        # Within the limit the call is served.
        self.assertEqual(self.raw_call("/quor.grpcService.AgentService/AgentStatus", b"", pb.AgentStatusRes)[0], "OK")

    CLIENT_SHARE = 56
    SHARE_TEXT = "This client runs 56 long calls (Create, StreamInfer, ImageInfer, DoBenchmark) at once, its share"
    THREADS_TEXT = "This client has 64 calls in progress, its most (its share of the agent's 128 call threads)"
    ALL_TEXT = "The agent runs 112 long calls (Create, StreamInfer, ImageInfer, DoBenchmark) at once, its most"

    @staticmethod
    def h2_outcome(connection, stream):
        """How a call on a raw connection ended: (grpc-status, grpc-message),
        None while it runs."""
        if stream not in connection.ended:
            return None
        fields = connection.ended[stream][0]
        return fields.get("grpc-status"), urllib.parse.unquote(fields.get("grpc-message", ""))

    def test_one_client_holds_its_share_of_the_long_calls_and_cheap_calls_find_a_thread(self):
        """One client opening more long calls than the server has threads
        holds its share of them; another client still gets its own share,
        and past both the agent's bound refuses; cheap calls are served
        throughout. Each client is a loopback address of its own."""
        release = threading.Event()
        ended = []
        lock = threading.Lock()

        def idle_image_call(channel):
            code, details = h.silent_image_call(channel, release, 300)
            with lock:
                ended.append((code.name, details))

        calls = 140  # more than the server's 128 call threads
        # Four connections of their own (channels alike share one by
        # default), each within the 100 streams a connection may have open.
        channels = [grpc.insecure_channel(self.agent.target, options=[("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(4)]
        threads = [threading.Thread(target=idle_image_call, args=(channels[i % 4],)) for i in range(calls)]
        second = third = None
        try:
            for t in threads:
                t.start()
            # The first client's calls past its share are refused at once.
            self.assertTrue(wait_for(lambda: len(ended) >= calls - self.CLIENT_SHARE, 120), len(ended))
            with lock:
                refused = list(ended)
            # Its calls past its share of the call threads are refused by the
            # message gate before gRPC sees them; of those that reach gRPC,
            # the ones past its share of the long calls by the call gate. On
            # a loaded machine gRPC may drop one at the transport.
            for code, details in refused:
                if code == "UNAVAILABLE":
                    continue
                self.assertEqual(code, "RESOURCE_EXHAUSTED", details)
                self.assertTrue(self.SHARE_TEXT in details or self.THREADS_TEXT in details, details)
            self.assertTrue(any(self.SHARE_TEXT in details for _, details in refused), refused)
            # Another client opens its share of long calls (HEADERS only,
            # which reach their handlers), and a third client 4 more: every
            # long call is then taken, so 4 of theirs (the third's, or the
            # second's whose handlers began last) are refused by the agent's
            # bound. (The first client's refused calls have given their
            # threads back: these find one each.)
            second = h2.Connection(self.agent.port, source="127.0.5.2", timeout=120)
            third = h2.Connection(self.agent.port, source="127.0.5.3", timeout=120)
            calls = [(second, second.open(h2.IMAGE_INFER)) for _ in range(self.CLIENT_SHARE)]
            calls += [(third, third.open(h2.IMAGE_INFER)) for _ in range(4)]
            refused = lambda: [self.h2_outcome(c, s) for c, s in calls if s in c.ended]
            for c in (second, third):
                c.sock.settimeout(0.2)
            self.assertTrue(wait_for(lambda: (second.read(), third.read()) and len(refused()) >= 4, 120, step=0),
                            refused())
            self.assertEqual(len(refused()), 4, refused())
            for outcome in refused():
                self.assertEqual(outcome[0], "8", outcome)
                self.assertIn(self.ALL_TEXT, outcome[1])
            # Cheap calls are still served.
            with grpc.insecure_channel(self.agent.target) as channel:
                for _ in range(5):
                    status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=30)
                    self.assertEqual(status.status.code, pb.ResStatus.OK)
                reply = rpc.PipelineServiceStub(channel).PipelineStatus(
                    pb.PipelineStatusReq(id=h.AGENT_ID + "-1"), timeout=30)
                self.assertIsNotNone(reply.status)
        finally:
            for c in (second, third):
                if c:
                    c.close()
            release.set()
            for t in threads:
                t.join(120)
            for c in channels:
                c.close()


class GrpcLogTest(unittest.TestCase):
    """gRPC's own log lines go through the agent's bound on repeated lines:
    here gRPC cannot make a thread for each call (the agent's address space
    capped below what its call threads need) and says so for every call it
    refuses."""

    GRPC_LINE = "Could not create grpc_sync_server worker-thread"

    def test_grpc_lines_are_logged_at_a_bounded_rate(self):
        # When a timer thread of gRPC's is due while no thread can be made,
        # gRPC keeps the 40-byte record it allocated for it, which only that
        # thread would free: this agent alone, whose threads the test starves,
        # exits without the leak check (its stack ends in gRPC's allocator,
        # which no suppression can tell from any other allocation of gRPC's).
        asan = ":".join(o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o and
                        not o.startswith("detect_leaks="))
        with h.Agent(env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"}) as agent:
            # Room for a few dozen threads at most: their stacks take 8 MiB
            # each.
            agent.cap_memory(300)
            before = log_bytes(agent)
            started = time.time()
            release = threading.Event()
            ended = []
            channels = [grpc.insecure_channel(agent.target, options=[("grpc.use_local_subchannel_pool", 1)])
                        for _ in range(2)]

            def idle_image_call(channel):
                ended.append(h.silent_image_call(channel, release, 120))

            threads = [threading.Thread(target=idle_image_call, args=(channels[i % 2],)) for i in range(150)]
            try:
                for t in threads:
                    t.start()
                # gRPC refuses each call it has no thread for, and logs why.
                exhausted = lambda: sum(details == "Server Threadpool Exhausted" for _, details in list(ended))
                self.assertTrue(wait_for(lambda: exhausted() >= 12, 120), ended)
                # The first five of every ten seconds in full, the rest
                # counted once the interval is over.
                self.assertIn(self.GRPC_LINE, agent.log_text())
                self.assertLessEqual(agent.log_text().count(self.GRPC_LINE),
                                     5 * (int((time.time() - started) / 10) + 1))
                self.assertTrue(wait_for(lambda: "more gRPC's lines logged at thread_manager.cc" in agent.log_text()
                                         and "were not logged" in agent.log_text(), 40))
                self.assertLess(log_bytes(agent) - before, 64 * 1024)
            finally:
                release.set()
                for t in threads:
                    t.join(120)
                for c in channels:
                    c.close()


class MessagesTest(unittest.TestCase):
    """The request messages in flight, held to -max_message_mb (256 MiB
    here, of which one client may hold half) and every method but
    ImageInfer to its bound (AgentStatus 64 KiB) from the length a message
    declares as it begins,
    before its bytes are received: calls are refused with RESOURCE_EXHAUSTED
    and the reason, the connection that carried them stays usable, and a
    message whose sender stops holds its share for -connection_idle_ms at
    most. Each client here is a loopback address of its own."""

    # Long enough that eight 60 MiB messages sent at once by a starved host
    # do not fall behind the least rate (which lets a message lag by this).
    STALL_MS = 10000
    IMAGE_INFER = h2.IMAGE_INFER
    AGENT_STATUS = h2.AGENT_STATUS

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        # What the agent holds is measured: freed memory is not kept.
        cls.agent = h.hooks_agent(cls.files, "-max_message_mb", "256", "-connection_idle_ms", str(cls.STALL_MS),
                                  env=ASAN_ENV)
        cls.public_id = cls.agent.create(h.sample_pipeline(cls.files.url, name="messages", image=True)) \
            .first["pipeline"]["id"]

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def hwm_mb(self):
        return self.agent._status("VmHWM") // 1024

    def assert_served(self, connection=None):
        """An AgentStatus on `connection` (when given) and on a new one, and
        an image on a new one, are served."""
        if connection is not None:
            self.assertEqual(connection.agent_status().status.code, pb.ResStatus.OK)
        with grpc.insecure_channel(self.agent.target) as channel:
            status = rpc.AgentServiceStub(channel).AgentStatus(pb.AgentStatusReq(), timeout=60)
            self.assertEqual(status.status.code, pb.ResStatus.OK)
            replies, _ = image_call(channel, [images_request(self.public_id, [(64, 48, h.png(64, 48))])])
            self.assertEqual([code for code, _ in replies], ["OK"], replies)

    def at_once(self, method, body, sources):
        """One call to `method` from each loopback address of `sources`, on a
        connection of its own, all declaring and sending `body` as the last
        message of the call at once: what ended each (its header fields and
        RST_STREAM code), and the status code of an AgentStatus each sent on
        its connection as soon as its call had ended (the connection stays
        usable; asked later, a connection that waited for the slowest of the
        others could have been closed as idle), with the connections (closed
        by the caller)."""
        connections = [h2.Connection(self.agent.port, source=source) for source in sources]
        ends = [None] * len(sources)
        after = [None] * len(sources)
        together = threading.Barrier(len(sources))

        def call(n):
            c = connections[n]
            stream = c.open(method)
            together.wait(60)
            c.send(stream, h2.message(len(body))) and c.send(stream, body, end=True)
            ends[n] = c.wait_end(stream)
            reply = c.agent_status()
            after[n] = reply.status.code if reply is not None else None

        threads = [threading.Thread(target=call, args=(n,)) for n in range(len(sources))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        return ends, after, connections

    def test_messages_too_large_for_their_method_are_refused_as_they_begin(self):
        # AgentStatus calls each declaring and sending 200 MiB, from 16
        # clients at once.
        body = bytes(200 << 20)
        before = self.hwm_mb()
        ends, after, connections = self.at_once(self.AGENT_STATUS, body, ["127.0.0.%d" % (10 + n) for n in range(16)])
        try:
            self.assertLess(self.hwm_mb() - before, 64)
            for fields, _ in ends:
                self.assertEqual(fields.get("grpc-status"), "8")
                self.assertIn("The request of %d bytes is larger than the 65536 bytes \"%s\" takes"
                              % (len(body), self.AGENT_STATUS), fields.get("grpc-message"))
            self.assertEqual(after, [pb.ResStatus.OK] * len(connections))
            self.assert_served()
        finally:
            for c in connections:
                c.close()

    def test_large_messages_at_once_stay_within_the_quota(self):
        # ImageInfer messages of 60 MiB, each within what its method takes
        # and its client's share, from 8 clients at once: 480 MiB, past the
        # 256 MiB the agent receives at once. Those past the budget are
        # refused as they begin (each is charged until its call ends); what
        # the agent holds stays within it.
        body = bytes(60 << 20)
        before = self.hwm_mb()
        ends, after, connections = self.at_once(self.IMAGE_INFER, body, ["127.0.0.%d" % (40 + n) for n in range(8)])
        try:
            # The budget, and gRPC's own copies of what it holds: far less
            # than the 480 MiB (and their copies) the clients sent.
            self.assertLess(self.hwm_mb() - before, 256 * 3 // 2)
            refused = [fields for fields, _ in ends if fields.get("grpc-status") == "8"]
            self.assertGreaterEqual(len(refused), 8 - 4, ends)
            for fields in refused:
                self.assertRegex(fields.get("grpc-message"), "The agent is receiving [0-9]+ bytes of request "
                                 "messages; 62914560 more would pass its most, 268435456 bytes \\(-max_message_mb "
                                 "256\\): try again later")
            self.assertEqual(after, [pb.ResStatus.OK] * len(connections))
            self.assert_served()
        finally:
            for c in connections:
                c.close()

    def test_an_image_message_past_the_quota_waits_for_room_and_a_stalled_one_gives_it_back(self):
        held = h2.Connection(self.agent.port, source="127.0.0.2")
        second = h2.Connection(self.agent.port, source="127.0.0.3")
        other = h2.Connection(self.agent.port, source="127.0.0.4")
        try:
            # 120 MiB declared and a kilobyte sent: the sender stops there.
            stalled = held.open(self.IMAGE_INFER)
            held.send(stalled, h2.message(120 << 20, bytes(1024)))
            self.assertTrue(held.wait_read(stalled))
            taken = second.open(self.IMAGE_INFER)
            second.send(taken, h2.message(100 << 20, bytes(1024)))
            self.assertTrue(second.wait_read(taken))
            # 100 MiB more would pass the 256.
            refused = other.open(self.IMAGE_INFER)
            other.send(refused, h2.message(100 << 20))
            fields, _ = other.wait_end(refused)
            self.assertEqual(fields.get("grpc-status"), "8")
            self.assertIn("The agent is receiving 230686720 bytes of request messages; 104857600 more would pass "
                          "its most, 268435456 bytes (-max_message_mb 256): try again later",
                          fields.get("grpc-message"))
            # The stalled message is refused after the stall time, and gives
            # its share back: the next 100 MiB message is taken.
            started = time.time()
            fields, _ = held.wait_end(stalled)
            self.assertGreaterEqual(time.time() - started, self.STALL_MS / 1000 - 1.5)
            self.assertIn("arrived slower than 65536 bytes a second", fields.get("grpc-message"))
            self.assertIn("-connection_idle_ms %d" % self.STALL_MS, fields.get("grpc-message"))
            second.close()
            taken = other.open(self.IMAGE_INFER)
            other.send(taken, h2.message(100 << 20))
            other.send(taken, bytes(1024))
            self.assertTrue(other.wait_read(taken))
            self.assert_served(held)
        finally:
            held.close()
            second.close()
            other.close()


if __name__ == "__main__":
    unittest.main()
