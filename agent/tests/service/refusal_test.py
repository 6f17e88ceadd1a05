"""Refusals reach the client with their reason: every request the agent
refuses is answered with a status whose message says why, after the text
of its code ("Invalid request! ..." or "Internal error! ..."), and a
request's own fault is INVALID_REQ. Driven by the shipped client, and by the
generated stubs for requests the client cannot make."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402

PREFIX = {"INVALID_REQ": "Invalid request! ", "INTERNAL_ERROR": "Internal error! "}


def image_request(public_id, good, **fault):
    """An InferenceReq with one PNG image, spoilt by `fault`: size 0, a
    format, no resolution or float data."""
    req = pb.InferenceReq(id=public_id)
    img = req.infer_data.images.images.add(id=7, format=fault.get("format", pb.PNG), size=fault.get("size", len(good)))
    if fault.get("resolution", True):
        img.resolution.width, img.resolution.height = 64, 48
    if fault.get("floats"):
        img.buf.fBuf.value.extend([0.5] * 16)
    else:
        img.buf.bBuf.value = good
    return req


class RefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.receiver = h.HttpServer()
        cls.tmp = tempfile.mkdtemp(prefix="agentrefusal")
        try:
            cls.agent = h.hooks_agent(cls.files)
        except BaseException:
            cls.receiver.close()
            cls.files.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.receiver.close()
        cls.files.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def create(self, **kw):
        r = self.agent.create(h.sample_pipeline(self.files.url, **kw))
        self.assertEqual((r.rc, r.code()), (0, "OK"), r)
        public_id = r.first["pipeline"]["id"]
        self.addCleanup(self.agent.client, "unload", public_id)
        return public_id

    def assertRefused(self, code, message, want_code, reason, context=""):
        self.assertEqual(code, want_code, context)
        self.assertTrue(message.startswith(PREFIX[want_code]), message)
        self.assertIn(reason, message)

    def stub(self, call):
        with grpc.insecure_channel(self.agent.target) as channel:
            return call(channel)

    def test_each_refusal_says_why_and_a_requests_fault_is_invalid_req(self):
        stream_id = self.create(name="why_stream")
        # Its session posts for as long as the test runs (a frame a second).
        slow_id = self.create(name="why_slow", hook="slow", loops=20)
        image_id = self.create(name="why_images", image=True)
        unknown = h.AGENT_ID + "-42"
        cb = self.receiver.url + "/why"
        good = h.png(64, 48)
        png = h.write_temp(self.tmp, "a.png", good)

        # A RESTful session that posts for a while, and one that has ended.
        self.assertEqual(self.agent.client("restful-infer", slow_id, "--cb-url", cb).code(), "OK")
        self.assertEqual(self.agent.client("restful-infer", image_id, "--cb-url", cb, png).code(), "OK")
        ended = self.agent.client("restful-infer", stream_id, "--cb-url", cb + "/ended")
        self.assertEqual(ended.code(), "OK", ended)
        ended_posts = "/why/ended/metadata/" + stream_id.split("-", 1)[1]
        self.assertTrue(self.receiver.wait_for(h.CLIP_FRAMES + 1, "POST", ended_posts))

        missing_model = h.sample_pipeline(self.files.url, name="why_404")
        model = missing_model["graph"]["sections"][3]["file_elements"][0]["file"]
        model["url"] = self.files.url + "/models/missing.onnx"
        model["name"] = "missing_model"

        long_graph = h.sample_pipeline(self.files.url, name="g" * 256)
        long_file = h.sample_pipeline(self.files.url, name="why_long_file")
        long_file["graph"]["sections"][3]["file_elements"][0]["file"]["file_name"] = "m" * 252 + ".onnx"
        long_pair = h.sample_pipeline(self.files.url, name="why_long_pair")
        long_pair["graph"]["sections"][3]["file_elements"][0]["file"].update(name="n" * 200, version="v" * 60)
        too_long = "bytes long, longer than the 255 bytes a file or folder name may have"

        def variant(name, change=None, **kw):
            """The sample pipeline `name`, with `change(sections)` applied."""
            pipeline = h.sample_pipeline(self.files.url, name=name, **kw)
            if change:
                change(pipeline["graph"]["sections"])
            return pipeline

        def add(section, key, value):
            return lambda sections: sections[section]["elements"].append({"key": key, "value": value})

        def model_url(url, name):
            return lambda sections: sections[3]["file_elements"][0]["file"].update(url=url, name=name)
        # What the configuration reader refuses, or complains about and
        # skips (the pipeline's run would fail on it), in its own words.
        misspelt_section = variant("why_section", extra_section={"name": "Sytem", "elements": h.elements([("log", 1)])})
        misspelt_key = variant("why_key", add(0, "densty", "2"))

        def set_value(section, key, value):
            def change(sections):
                for element in sections[section]["elements"]:
                    if element["key"] == key:
                        element["value"] = value
            return change
        # A value the run would refuse is refused at the Create, naming the
        # line of the pipeline's configuration, the value and what the key
        # takes: a tag the stage graph cannot name, a graph naming a stage
        # no section has, a batch of no item.
        tag_300 = variant("why_tag", set_value(3, "tag", "300"))
        missing_stage = variant("why_graph", set_value(0, "graph", "5(4(3(9)))"))
        batch_0 = variant("why_batch", set_value(3, "batch", "0"))
        # What the agent's own checks refuse before anything is fetched.
        untrusted_hook = variant("why_origin", hooks_url=self.files.url + "/models/agent_hooks.py")
        line_feed = variant("why_lf", add(4, "tag\nthread", "1"))
        plain_hook = variant("why_hook", add(4, "post_processing", "/tmp/hooks.py:detections"))
        long_line = variant("why_line", add(4, "thread", "1" * 600))
        ftp_model = variant("why_ftp", model_url("ftp://127.0.0.1/tiny_detect.onnx", "ftp_model"))
        no_url_model = variant("why_no_url", model_url("tiny_detect.onnx", "no_url_model"))

        def client(*args):
            r = self.agent.client(*args, call_timeout=60)
            return r.code(), r.first.get("status", {}).get("message", "")

        def stub_image(fault):
            def call(channel):
                replies = list(rpc.InferServiceStub(channel).ImageInfer(iter([image_request(image_id, good, **fault)]),
                                                                      timeout=60))
                return replies[0].status
            status = self.stub(call)
            return pb.ResStatus.Code.Name(status.code), status.message

        def stub_restful(fault):
            req = image_request(image_id, good, **fault)
            req.infer_data.infer_cb.url = cb
            status = self.stub(lambda ch: rpc.InferServiceStub(ch).RestfulInfer(req, timeout=60)).status
            return pb.ResStatus.Code.Name(status.code), status.message

        # An output belongs to one live pipeline.
        def with_output(sections):
            sections[0]["elements"] = [e if e["key"] != "graph" else {"key": "graph", "value": "5(4(3(2)))|6(2)"}
                                       for e in sections[0]["elements"]]
            sections.append({"name": "Encode", "elements": h.elements([("url", "out.mp4"), ("tag", 6)])})
        output_id = self.agent.create(variant("why_output", with_output))
        self.assertEqual(output_id.code(), "OK", output_id)
        self.addCleanup(self.agent.client, "unload", output_id.first["pipeline"]["id"])
        same_output = variant("why_output", with_output)

        no_pipeline = "There is no pipeline " + '"%s"' % unknown
        cases = [
            ("status, unknown pipeline", lambda: client("pipeline-status", unknown), no_pipeline),
            ("unload, unknown pipeline", lambda: client("unload", unknown), no_pipeline),
            ("stream, unknown pipeline", lambda: client("stream-infer", unknown), no_pipeline),
            ("restful, unknown pipeline", lambda: client("restful-infer", unknown, "--cb-url", cb), no_pipeline),
            ("image, unknown pipeline", lambda: client("image-infer", unknown, png), no_pipeline),
            ("id without a dash", lambda: client("pipeline-status", "nodash"), '"nodash" is not a pipeline id'),
            ("duplicate RestfulInfer", lambda: client("restful-infer", slow_id, "--cb-url", cb),
             "A RESTful session already runs on pipeline"),
            ("RESTful images for another URL", lambda: client("restful-infer", image_id, "--cb-url", cb + "/other", png),
             'posts to "%s"; images for "%s/other" are refused' % (cb, cb)),
            ("callback not a url", lambda: client("restful-infer", slow_id, "--cb-url", "not a url"),
             'Invalid callback url "not a url"'),
            ("callback ftp://", lambda: client("restful-infer", slow_id, "--cb-url", "ftp://127.0.0.1/x"),
             'Invalid callback url "ftp://127.0.0.1/x"'),
            ("model url answering 404", lambda: self.create_reply(missing_model), "the server answered HTTP 404"),
            ("graph name of 256 bytes", lambda: self.create_reply(long_graph), "is 256 " + too_long),
            ("file name of 257 bytes", lambda: self.create_reply(long_file), "is 257 " + too_long),
            ("file name and version of 260 bytes", lambda: self.create_reply(long_pair),
             "together they are longer than 232 bytes"),
            ("misspelt section", lambda: self.create_reply(misspelt_section),
             "the configuration reader refuses the pipeline's configuration: Unknown section [Sytem] at line "),
            ("misspelt [System] key", lambda: self.create_reply(misspelt_key),
             "the configuration reader refuses the pipeline's configuration: wrong param densty=2 in system"),
            ("tag 300", lambda: self.create_reply(tag_300),
             "the configuration reader refuses the pipeline's configuration: Invalid Inference tag! Line 26 of the "
             "pipeline's configuration, \"tag=300\": [Inference] tag takes an integer from 0 to 255"),
            ("graph naming a missing stage", lambda: self.create_reply(missing_stage),
             "the configuration reader refuses the pipeline's configuration: Invalid System graph! Line 3 of the "
             "pipeline's configuration, \"graph=5(4(3(9)))\": it names stage 9, which no section has (the "
             "sections' tags: 2, 3, 4, 5)"),
            ("batch 0", lambda: self.create_reply(batch_0),
             "the configuration reader refuses the pipeline's configuration: Invalid Inference batch! Line 25 of the "
             "pipeline's configuration, \"batch=0\": [Inference] batch takes an integer of at least 1"),
            ("hook outside py_origins", lambda: self.create_reply(untrusted_hook),
             '"%s/models/agent_hooks.py" ("agent_hooks.py") in section "Vpp": it does not begin with a trusted '
             'origin' % self.files.url),
            ("key with a line feed", lambda: self.create_reply(line_feed),
             'Invalid key "tag\\nthread" in section "Generic": it holds a line feed'),
            ("hook as a plain element", lambda: self.create_reply(plain_hook),
             'The line "post_processing=/tmp/hooks.py:detections" of section "Generic" names a Python hook'),
            ("line of 607 characters", lambda: self.create_reply(long_line),
             "is 607 characters long; the configuration reader takes at most 511"),
            ("model url ftp://", lambda: self.create_reply(ftp_model), "files are downloaded from http:// URLs only"),
            ("model url without a scheme", lambda: self.create_reply(no_url_model), "it is not a URL"),
            # A path is named as it lies in storage, not where storage lies.
            ("output of another pipeline", lambda: self.create_reply(same_output),
             "The output why_output/1/out.mp4 is refused: it is the output of a live pipeline"),
        ]
        faults = (("size 0", {"size": 0}, "Image 7 has the size 0"),
                  ("format 99", {"format": 99}, "Image 7 has the unknown format 99"),
                  ("no resolution", {"format": pb.RGB, "resolution": False}, "Image 7 has no resolution"),
                  ("float data", {"floats": True}, "Image 7 carries no bytes"))
        for name, fault, reason in faults:
            cases.append(("image " + name, lambda fault=fault: stub_image(fault), reason))
            cases.append(("RESTful image " + name, lambda fault=fault: stub_restful(fault), reason))
        for name, call, reason in cases:
            with self.subTest(name):
                code, message = call()
                self.assertRefused(code, message, "INVALID_REQ", reason)
                self.assertNotIn(self.agent.storage, message)
        # A pipeline whose stream has ended says so in its status, and a new
        # RESTful session on it starts a new run.
        self.assertEqual(self.agent.state(stream_id), "PIPELINE_STOPPED")
        again = self.agent.client("restful-infer", stream_id, "--cb-url", cb + "/again")
        self.assertEqual(again.code(), "OK", again)
        self.assertTrue(self.receiver.wait_for(h.CLIP_FRAMES + 1, "POST", "/why/again/metadata/"))

    def create_reply(self, pipeline):
        r = self.agent.create(pipeline)
        return r.code(), r.first.get("status", {}).get("message", "")

    def test_each_refusal_is_logged_in_one_line_with_the_reason(self):
        """A refused request writes one line, naming the call and the client,
        with the reason the client gets in its status; no other line of the
        handler's or the pipeline manager's says it again."""
        old_type = h.sample_pipeline(self.files.url, name="log_type")
        old_type["type"] = "FFMPEG_STREAM"
        no_graph = {"name": "log_graph", "version": "1", "type": "SORV_STREAM"}
        r = self.agent.create(h.sample_pipeline(self.files.url, name="log_twice"))
        self.assertEqual(r.code(), "OK", r)
        twice = r.first["pipeline"]["id"]
        self.assertEqual(self.agent.client("unload", twice).code(), "OK")
        unknown = h.AGENT_ID + "-42"
        cases = [
            ("unsupported type", lambda: self.agent.create(old_type), "Create", "is not supported"),
            ("no graph", lambda: self.agent.create(no_graph), "Create", "The pipeline has no graph"),
            ("unload of an unknown id", lambda: self.agent.client("unload", unknown), "Unload",
             "There is no pipeline"),
            ("second unload", lambda: self.agent.client("unload", twice), "Unload", "There is no pipeline"),
        ]
        for name, call, method, reason in cases:
            with self.subTest(name):
                seen = len(self.agent.log_text())
                r = call()
                self.assertEqual(r.code(), "INVALID_REQ", r)
                message = r.first["status"]["message"]
                self.assertIn(reason, message)
                log = [line for line in self.agent.log_text()[seen:].splitlines() if "were not logged" not in line]
                self.assertEqual(len(log), 1, "the refusal wrote %d lines:\n%s" % (len(log), "\n".join(log)))
                self.assertIn("] Refused PipelineService/%s from 127.0.0.1: %s" % (method, message.split("! ", 1)[1]),
                              log[0])

    def test_restful_infer_on_a_pipeline_another_client_streams_is_refused_with_the_reason(self):
        public_id = self.create(name="why_taken", hook="slow")
        stream = subprocess.Popen([h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", self.agent.target,
                                   "stream-infer", public_id], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end_stream():
            if stream.poll() is None:
                stream.send_signal(signal.SIGKILL)
            stream.wait(timeout=60)
        self.addCleanup(end_stream)
        self.assertEqual(self.agent.wait_state(public_id, "PIPELINE_WORKING"), "PIPELINE_WORKING")
        posts = "/taken/metadata/"
        r = self.agent.client("restful-infer", public_id, "--cb-url", self.receiver.url + "/taken", call_timeout=60)
        self.assertEqual(r.rc, 1, r)
        self.assertRefused(r.code(), r.first["status"]["message"], "INTERNAL_ERROR",
                           "serves another stream session", r)
        # The stream goes on, and the refused request's receiver hears
        # nothing: no session was started for it.
        self.assertIsNone(stream.poll())
        self.assertEqual(self.receiver.recorded("POST", posts), [])


if __name__ == "__main__":
    unittest.main()
