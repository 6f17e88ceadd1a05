"""The agent's log as an operator reads it: one line for each Create, Unload
and refused request, naming the client; text a client chose written quoted,
escaped and cut, never as a line of its own; what one client can make the
agent write bounded in lines and bytes; colour only on a terminal."""
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import agent_harness as h
import h2_client as h2
import grpc
from google.protobuf import json_format
import quor_agent_pb2 as pb
import quor_agent_pb2_grpc as rpc

# A line a client would like the log to show as the agent's own.
FORGED = "E1216 00:00:00.000000 1 forged.cpp:1] FORGED"
# Bytes of one client's lines in 10 s (docs/agent.md, "The agent's log"),
# and room for the lines that count what was left out (one a kind).
CLIENT_BYTES = 8192
COUNT_LINES_BYTES = 4096
LINE_BYTES = 4096


def new_lines(agent, seen):
    """The lines the agent logged past offset `seen` of its standard
    error, less those that count lines left out (logged whenever an
    interval ends)."""
    return [line for line in agent.log_text()[seen:].splitlines() if "were not logged" not in line]


def forged_lines(text):
    return [line for line in text.splitlines() if line.startswith(FORGED[:5]) and "forged.cpp" in line]


class OperatorLogTest(unittest.TestCase):
    """One agent: what Create, Unload and refusals write, and how text a
    client chose shows."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)
        # The pipeline manager's first use loads the device plug-ins, which
        # log lines of their own once.
        r = cls.agent.create(h.sample_pipeline(cls.files.url, name="warmup", image=True))
        assert r.code() == "OK", r
        cls.image_id = r.first["pipeline"]["id"]

    def test_create_unload_and_each_refusal_write_one_line_naming_the_client(self):
        agent = self.agent
        seen = len(agent.log_text())
        r = agent.create(h.sample_pipeline(self.files.url, name="oneline"))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        lines = new_lines(agent, seen)
        self.assertEqual(len(lines), 1, "an ordinary Create wrote %d lines, not one:\n%s"
                         % (len(lines), "\n".join(lines)))
        self.assertRegex(lines[0], r'^I.*\] Created the pipeline %s \("oneline", version "1"\) for 127\.0\.0\.1$'
                         % re.escape(public_id))

        seen = len(agent.log_text())
        self.assertEqual(agent.client("unload", public_id).code(), "OK")
        lines = new_lines(agent, seen)
        self.assertEqual(len(lines), 1, "an Unload wrote %d lines, not one:\n%s" % (len(lines), "\n".join(lines)))
        self.assertRegex(lines[0], r'^I.*\] Unloaded the pipeline %s \("oneline", version "1"\) for 127\.0\.0\.1$'
                         % re.escape(public_id))

        missing = h.sample_pipeline(self.files.url, name="onelinerefused")
        for section in missing["graph"]["sections"]:
            for element in section.get("file_elements", []):
                if element["key"] == "model":
                    element["file"].update(name="missing", file_name="missing.onnx",
                                           url=self.files.url + "/models/missing.onnx")
        cases = [
            ("Create", lambda: agent.create(missing), "Cannot download"),
            ("Unload", lambda: agent.client("unload", h.AGENT_ID + "-42"), "There is no pipeline"),
            ("Unload", lambda: agent.client("unload", "nodash"), "is not a pipeline id"),
            ("PipelineStatus", lambda: agent.client("pipeline-status", h.AGENT_ID + "-43"), "There is no pipeline"),
            ("ImageInfer", lambda: agent.client("image-infer", h.AGENT_ID + "-44",
                                                os.path.join(h.FIXTURES, "red.png")), "There is no pipeline"),
        ]
        for method, call, reason in cases:
            with self.subTest(method=method, reason=reason):
                seen = len(agent.log_text())
                r = call()
                self.assertEqual(r.code(), "INVALID_REQ", r)
                lines = new_lines(agent, seen)
                self.assertEqual(len(lines), 1, "a refused request wrote %d lines, not one:\n%s"
                                 % (len(lines), "\n".join(lines)))
                # A request's own fault is no error of the agent's.
                self.assertRegex(lines[0], r"^W.*\] Refused \w+/%s from 127\.0\.0\.1: .*%s"
                                 % (method, re.escape(reason)))
                self.assertIn(r.first["status"]["message"].split("! ", 1)[1], lines[0])

    def test_text_a_client_chose_is_logged_quoted_escaped_and_cut(self):
        agent = self.agent
        forged_id = h.AGENT_ID + "-4\r\n" + FORGED
        long_id = h.AGENT_ID + "-" + "7" * 60000
        png = os.path.join(h.FIXTURES, "red.png")
        seen = len(agent.log_text())
        # Each id to each method from an address of its own: each such
        # client's first refusal in 10 s is logged in full, whatever this
        # class's other cases logged just before.
        methods = (("PipelineService/Unload", pb.PipelineUnloadReq),
                   ("PipelineService/PipelineStatus", pb.PipelineStatusReq),
                   ("InferService/StreamInfer", pb.InferenceReq), ("InferService/RestfulInfer", pb.InferenceReq),
                   ("InferService/ImageInfer", pb.InferenceReq))
        for n, (public_id, (method, request)) in enumerate(
                [(i, m) for i in (forged_id, long_id) for m in methods]):
            source = "127.0.6.%d" % (n + 1)
            c = h2.Connection(agent.port, source=source)
            try:
                stream = c.open("/quor.grpcService." + method)
                body = request(id=public_id).SerializeToString()
                c.send(stream, h2.message(len(body), body), end=True)
                self.assertIsNotNone(c.wait_end(stream), "%s from %s was not answered" % (method, source))
            finally:
                c.close()
            self.assertTrue(h.wait_for(lambda: "Refused %s from %s: " % (method, source) in agent.log_text(), 60),
                            "the refusal of %s from %s was not logged" % (method, source))
        # A callback URL (its posts fail), and a Create's names and URLs.
        agent.client("restful-infer", self.image_id, "--cb-url", "http://127.0.0.1:1/cb\r\n" + FORGED, png)
        bad_name = h.sample_pipeline(self.files.url, name="x\r\n" + FORGED)
        bad_url = h.sample_pipeline(self.files.url, name="badurl")
        bad_url["graph"]["sections"][1]["file_elements"][0]["file"]["url"] = (
            self.files.url + "/media/clip\r\n" + FORGED)
        long_url = h.sample_pipeline(self.files.url, name="longurl")
        long_url["graph"]["sections"][1]["file_elements"][0]["file"]["url"] = self.files.url + "/" + "u" * 60000
        for pipeline in (bad_name, bad_url, long_url):
            self.assertEqual(agent.create(pipeline).code(), "INVALID_REQ")
        text = agent.log_text()[seen:]
        self.assertEqual(forged_lines(text), [], "a client's text began a line of the log")
        self.assertIn('-4\\r\\n' + FORGED + '"', text, "the client's text was not logged escaped")
        longest = max(text.splitlines(), key=len)
        self.assertLessEqual(len(longest), LINE_BYTES + 64, longest[:300])
        # A long text is cut, with its whole length said.
        self.assertIn('"... (60008 bytes)', text)
        self.assertNotIn("7" * 300, text)
        self.assertIn('"... (%d bytes)' % len(self.files.url + "/" + "u" * 60000), text)


class ClientLogBytesTest(unittest.TestCase):
    def test_a_clients_lines_stay_within_their_bytes_whatever_it_sends(self):
        # One client floods the refusals of its calls naming 60,000-character
        # ids, callback URLs and file URLs, on many threads: its lines take
        # no more than its bytes of each 10 s, the counts of what was left
        # out beside them.
        with h.model_server() as files, h.hooks_agent(files) as agent:
            long_id = h.AGENT_ID + "-" + "9" * 60000
            channel = grpc.insecure_channel(agent.target)
            self.addCleanup(channel.close)
            pipelines = rpc.PipelineServiceStub(channel)
            infer = rpc.InferServiceStub(channel)
            r = agent.create(h.sample_pipeline(files.url, name="floodtarget"))
            self.assertEqual(r.code(), "OK", r)
            stream = pb.InferenceReq(id=r.first["pipeline"]["id"])
            stream.infer_data.stream.url = "rtmp://127.0.0.1/" + "s" * 60000

            def refused_create(change):
                pipeline = h.sample_pipeline(files.url, name="flood")
                change(pipeline)
                return json_format.ParseDict({"pipeline": pipeline}, pb.PipelineCreateReq())

            def clip(pipeline):
                return pipeline["graph"]["sections"][1]["file_elements"][0]["file"]
            creates = [
                refused_create(lambda p: p["graph"].update(name="g" * 60000)),
                refused_create(lambda p: clip(p).update(file_name="f" * 60000)),
                refused_create(lambda p: clip(p).update(url=files.url + "/" + "u" * 60000)),
                refused_create(lambda p: p["graph"]["sections"][2]["py_elements"][0]["file"].update(
                    url="http://127.0.0.1:1/" + "p" * 60000 + ".py")),
            ]
            calls = [
                lambda: pipelines.Unload(pb.PipelineUnloadReq(id=long_id), timeout=60),
                lambda: pipelines.PipelineStatus(pb.PipelineStatusReq(id=long_id), timeout=60),
                lambda: list(infer.StreamInfer(stream, timeout=60)),
            ] + [lambda c=c: pipelines.Create(c, timeout=60) for c in creates]
            before = os.path.getsize(agent.err_path)
            began = time.monotonic()
            stop = threading.Event()
            made = [0]

            def flood(call):
                while not stop.is_set():
                    call()
                    made[0] += 1
            threads = [threading.Thread(target=flood, args=(call,)) for call in calls for _ in range(2)]
            for t in threads:
                t.start()
            time.sleep(6)
            stop.set()
            for t in threads:
                t.join(120)
            took = time.monotonic() - began
            grown = os.path.getsize(agent.err_path) - before
            intervals = int(took // 10) + 2
            self.assertGreater(made[0], 50, "too few calls to flood the log")
            self.assertLessEqual(grown, intervals * (CLIENT_BYTES + COUNT_LINES_BYTES),
                                 "%d refused calls in %.1f s wrote %d bytes of log (%.0f KB/s): one client's lines "
                                 "are not bound to %d bytes every 10 s" % (made[0], took, grown, grown / took / 1000,
                                                                          CLIENT_BYTES))


class GoneCallersTest(unittest.TestCase):
    # A get-object hook that returns once the test's hold is over (_hold of
    # the sample hooks: /tmp/sorv_hold_<pid>, marking its entry).
    HELD_START = b'''

def get_object_held(param=""):
    _hold()
    return get_object(param)
'''

    def test_image_requests_whose_callers_have_gone_are_logged_at_a_bounded_rate(self):
        # 20 ImageInfer calls of one client wait for their pipeline's run to
        # start (held by the test) and are cancelled: each request is
        # refused as its caller has gone, and the log has five of those
        # lines in full and the count of the others, nothing more.
        files = h.model_server()
        self.addCleanup(files.close)
        files.files["/hooks/agent_hooks.py"] += self.HELD_START
        agent = h.hooks_agent(files, "-vmodule", "pipeline_sorv=2")
        self.addCleanup(agent.close)
        hold = "/tmp/sorv_hold_%d" % agent.proc.pid
        open(hold, "w").close()
        for path in (hold, hold + ".entered"):
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        pipeline = h.sample_pipeline(files.url, name="gone", image=True)
        for section in pipeline["graph"]["sections"]:
            for element in section.get("py_elements", []):
                if section["name"] == "Generic" and element["key"] == "get_object":
                    element["method"] = "get_object_held"
        r = agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        internal = public_id.rsplit("-", 1)[1]
        with open(os.path.join(h.FIXTURES, "red.png"), "rb") as f:
            png = f.read()
        channel = grpc.insecure_channel(agent.target)
        self.addCleanup(channel.close)
        release = threading.Event()
        self.addCleanup(release.set)

        def requests(n):
            req = pb.InferenceReq(id=public_id)
            image = req.infer_data.images.images.add(id=n, format=pb.PNG, size=len(png))
            image.resolution.width = image.resolution.height = 32  # red.png's
            image.buf.bBuf.value = png
            yield req
            release.wait(120)

        calls = 20
        streams = [rpc.InferServiceStub(channel).ImageInfer(requests(n), timeout=120) for n in range(calls)]
        waiting = "A request for pipeline %s waits for its run to start" % internal
        self.assertTrue(h.wait_for(lambda: agent.log_text().count(waiting) == calls, timeout=120),
                        "the requests do not wait for the run's start:\n" + agent.log_text()[-3000:])
        seen = len(agent.log_text())
        began = time.monotonic()
        for stream in streams:
            stream.cancel()
        gone = "has gone (cancelled or past its deadline) while the pipeline started its run"
        counted = re.compile(r"(\d+) more refusals logged at pipeline_sorv\.cpp:\d+ in the last")

        def told():
            text = agent.log_text()[seen:]
            return text.count(gone) + sum(int(n) for n in counted.findall(text))
        # The count of the lines left out comes once their 10 s are over.
        h.wait_for(lambda: told() >= calls, timeout=60)
        text = agent.log_text()[seen:]
        intervals = int((time.monotonic() - began) // 10) + 2
        self.assertEqual(text.count("Failed to do image infer"), 0,
                         "each request whose caller has gone wrote a line of its own:\n" + text[-3000:])
        self.assertLessEqual(text.count(gone), 5 * intervals, text[-3000:])
        self.assertEqual(told(), calls, "the refusals of the gone callers' requests were not all told:\n"
                         + text[-3000:])


class ColourTest(unittest.TestCase):
    def test_colour_only_when_standard_error_is_a_terminal(self):
        # GLOG_v in the environment makes the agent warn at start (and TERM
        # is a colour terminal's): a W line to colour.
        env = {"TERM": "xterm", "GLOG_v": "0"}
        with h.Agent(env=env) as agent:
            text = agent.log_text()
        self.assertIn("The agent ignores GLOG_v", text)
        self.assertNotIn("\x1b[", text, "standard error is a file, yet its lines are coloured")
        self.assertTrue(any(line.startswith("W") for line in text.splitlines()), text)

        # The same agent with standard error on a terminal (a root without
        # pseudo-terminals, as a bare chroot is, cannot show it).
        try:
            master, slave = pty.openpty()
        except OSError as err:
            self.skipTest("no pseudo-terminal here (%s): the terminal's half is left out" % err)
        with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as work:
            proc = subprocess.Popen([h.AGENT_BIN, "-gh", "127.0.0.1", "-gp", str(h.free_port()), "-ec", "lo",
                                     "-log_dir", work, "-s", os.path.join(work, "storage")],
                                    stdout=subprocess.DEVNULL, stderr=slave, env=dict(os.environ, **env),
                                    start_new_session=True)
            os.close(slave)
            seen = b""
            try:
                deadline = time.monotonic() + 180
                while h.Agent.LISTENING.encode() not in seen and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.5)[0]:
                        try:
                            seen += os.read(master, 65536)
                        except OSError:
                            break
            finally:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=h.STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(30)
                os.close(master)
        self.assertIn(h.Agent.LISTENING.encode(), seen)
        self.assertIn(b"\x1b[0;33mW", seen, "standard error is a terminal, yet its warning is not coloured")


if __name__ == "__main__":
    unittest.main(verbosity=2)
