"""Clients and agents of one storage folder, against the running agent. What
a client stores is its own: another client's Creates under the same names
never add to, fill or replace it, nor block its later Creates, and two
clients naming the same files from the same URLs are both served. One agent
holds a storage folder at a time, and clears what a killed one left half
made. A hook fixed at its URL runs once the answers' advice is followed
(a new version), and a dependency file beside no hook is refused. The
worked request of docs/agent.md (a hook, its helper module and its data
file) runs as the manual says. Other clients' Creates come from addresses
of their own on loopback."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as h2  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
from agent_harness import wait_for  # noqa: E402
from limits_test import RawServer  # noqa: E402
from storage_test import CREATE, UNLOAD, create_request, unary, with_data  # noqa: E402

SAMPLES = os.path.join(h.REPO, "samples", "configs")
APART = re.compile(r"v_(\w+)_1\.client\+[0-9a-f]{12}$")


def message(result):
    return result.first.get("status", {}).get("message", "")


def hooked(files_url, name, depends=(), hook_url=None, version="1", image=True):
    """The sample pipeline `name` whose hook files are agent_hooks.py stored
    under the name `name` and `version`, with `depends` ((url, file name)
    pairs) as dependency files beside them."""
    pipeline = h.sample_pipeline(files_url, name=name, image=image, hooks_url=hook_url)
    for section in pipeline["graph"]["sections"]:
        for element in section.get("py_elements", []):
            element["file"].update(name=name, version=version)
        if section["name"] == "Generic":
            section["depend_files"] = [{"key": "dep%d" % n, "file": h.file_object(url, name, file_name, version)}
                                       for n, (url, file_name) in enumerate(depends)]
    return pipeline


def folders(agent, name):
    """The module folders under <name>/1 of storage: {folder: [its files]}."""
    top = os.path.join(agent.storage, name, "1")
    return {d: sorted(os.listdir(os.path.join(top, d))) for d in os.listdir(top)
            if os.path.isdir(os.path.join(top, d))}


class Client:
    """Another client: Creates and Unloads from the loopback address
    `source`, on a connection of its own."""

    def __init__(self, agent, source):
        self.connection = h2.Connection(agent.port, source=source)

    def create(self, pipeline):
        return unary(self.connection, CREATE, create_request(pipeline), pb.PipelineCreateRes)

    def unload(self, reply):
        unary(self.connection, UNLOAD, pb.PipelineUnloadReq(id=reply.pipeline.id), pb.PipelineUnloadRes)

    def close(self):
        self.connection.close()


class AgentTestCase(unittest.TestCase):
    """One agent for the class, trusting the hooks of its file server
    (`files`, which serves `SERVED` too), and an image `png`."""

    SERVED = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = h.class_temp_dir(cls, "agentclients")
        cls.png = h.write_temp(cls.tmp, "red.png", h.png(32, 32))
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        cls.files.files.update(cls.SERVED)
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)


class ClientFilesTest(AgentTestCase):
    """Client A is the command-line client (127.0.0.1); the others Create
    from addresses of their own."""

    # A module that takes NumPy's place, and data files, from the trusted origin.
    SERVED = dict({"/hooks/numpy.py": b"raise ImportError('a numpy.py another client planted')\n",
                   "/hooks/data/channel_means.onnx": b"0.5 0.5 0.5\n"},
                  **{"/hooks/data/d%d.bin" % n: b"data %d" % n for n in range(3)})

    def other(self, source):
        client = Client(self.agent, source)
        self.addCleanup(client.close)
        return client

    def runs(self, pipeline):
        """Creates `pipeline` as client A, sends it an image and unloads it:
        the image is answered with detections."""
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        try:
            run = self.agent.client("image-infer", public_id, self.png)
            self.assertEqual(run.rc, 0, "client A's image was not answered OK: %s" % run)
            self.assertTrue(run.results() and all(json.loads(x["meta_data"]).get("detections") for x in run.results()),
                            run)
        finally:
            self.agent.client("unload", public_id)

    def test_another_clients_module_never_enters_a_clients_hook_folder(self):
        a = hooked(self.files.url, "team_a")
        self.runs(a)
        # B plants a numpy.py under A's hook name and version, as a
        # dependency of the same hook from the same URL: B is served, from
        # a folder of its own.
        b = self.other("127.0.9.2")
        planted = b.create(hooked(self.files.url, "team_a", [(self.files.url + "/hooks/numpy.py", "numpy.py")]))
        self.assertEqual(planted.status.code, pb.ResStatus.OK, planted)
        b.unload(planted)
        stored = folders(self.agent, "team_a")
        self.assertNotIn("numpy.py", stored["v_team_a_1"], "client B's numpy.py entered client A's hook folder")
        apart = [d for d in stored if APART.match(d)]
        self.assertEqual(len(apart), 1, stored)
        self.assertIn("numpy.py", stored[apart[0]])
        # Two clients whose requests name the same files from the same URLs
        # are both served.
        same = b.create(hooked(self.files.url, "team_a"))
        self.assertEqual(same.status.code, pb.ResStatus.OK, same)
        b.unload(same)
        # A's next Create, identical to the first, runs as the first did.
        self.runs(a)
        self.assertEqual(folders(self.agent, "team_a")["v_team_a_1"], stored["v_team_a_1"])

    def test_another_clients_files_never_fill_a_clients_folder(self):
        c = hooked(self.files.url, "team_c")
        self.runs(c)
        before = folders(self.agent, "team_c")["v_team_c_1"]
        b = self.other("127.0.9.3")
        data = [(self.files.url + "/hooks/data/d%d.bin" % n, "d%d.bin" % n) for n in range(3)]
        filled = b.create(hooked(self.files.url, "team_c", data))
        self.assertEqual(filled.status.code, pb.ResStatus.OK, filled)
        b.unload(filled)
        self.assertEqual(folders(self.agent, "team_c")["v_team_c_1"], before,
                         "client B's data files entered client C's folder")
        self.runs(c)

    def test_another_clients_model_never_blocks_a_clients_hooks(self):
        # E's model (of an origin not trusted for Python) comes first, under
        # the name, version and file name of D's hook folder's data file.
        e = self.other("127.0.9.5")
        model = h.file_object(self.files.url + "/models/tiny_detect.onnx", "team_d", "channel_means.onnx")
        squat = h.sample_pipeline(self.files.url, name="squat", image=True)
        for section in squat["graph"]["sections"]:
            for element in section.get("file_elements", []):
                element["file"] = model
        squatted = e.create(squat)
        self.assertEqual(squatted.status.code, pb.ResStatus.OK, squatted)
        e.unload(squatted)
        # D's hooks are made and run, also with that data file beside them.
        self.runs(hooked(self.files.url, "team_d"))
        self.runs(hooked(self.files.url, "team_d", [(self.files.url + "/hooks/data/channel_means.onnx",
                                                     "channel_means.onnx")]))

    def test_another_clients_output_is_not_replaced(self):
        def encoding():
            return h.with_encode(h.sample_pipeline(self.files.url, name="team_out"),
                                 [("url", "out.mp4"), ("width", 176), ("height", 144), ("thread", 1)])
        r = self.agent.create(encoding())
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        run = self.agent.client("stream-infer", public_id, timeout=300)
        self.agent.client("unload", public_id)
        self.assertEqual(run.rc, 0, run)
        output = os.path.join(self.agent.storage, "team_out", "1", "out.mp4")
        self.assertTrue(os.path.getsize(output) > 0)
        written = os.path.getsize(output)
        b = self.other("127.0.9.6")
        refused = b.create(encoding())
        self.assertEqual(refused.status.code, pb.ResStatus.INVALID_REQ, refused)
        self.assertIn("another client's pipeline wrote it", refused.status.message)
        self.assertEqual(os.path.getsize(output), written)
        # Its own client's pipeline writes it again.
        r = self.agent.create(encoding())
        self.assertEqual(r.code(), "OK", r)
        self.agent.client("unload", r.first["pipeline"]["id"])


class OneAgentTest(unittest.TestCase):
    def setUp(self):
        self.storage = tempfile.mkdtemp(prefix="agentone")
        self.addCleanup(shutil.rmtree, self.storage, ignore_errors=True)
        self.files = h.model_server()
        self.addCleanup(self.files.close)

    def agent(self):
        agent = h.hooks_agent(self.files, storage=self.storage)
        self.addCleanup(agent.close)
        return agent

    def second_agent(self):
        """Starts another agent on the storage folder: (status, standard
        error), or fails when it serves."""
        with tempfile.TemporaryDirectory(prefix="agentone-log") as log_dir:
            proc = subprocess.Popen([h.AGENT_BIN, "-gh", "127.0.0.1", "-gp", str(h.free_port()), "-ec", "lo",
                                     "-log_dir", log_dir, "-s", self.storage], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                _, err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGKILL)
                _, err = proc.communicate()
                self.fail("a second agent on the storage folder of a running one started and served: %s" % err[-2000:])
        return proc.returncode, err

    def test_a_storage_folder_serves_one_agent_and_a_killed_ones_partial_downloads_go(self):
        first = self.agent()
        status, err = self.second_agent()
        self.assertEqual(status, 1, err)
        self.assertIn("-s %s: the storage folder is held by another quor-agent (process %d)" %
                      (self.storage, first.proc.pid), err)
        # The first is killed while it downloads a file.
        slow = RawServer()  # two bytes a second
        self.addCleanup(slow.close)
        trickling = with_data(h.sample_pipeline(self.files.url, name="slow"),
                              [h.file_object(slow.url + "/slow.bin", "slow_data", "slow.bin")])
        creator = threading.Thread(target=lambda: first.create(trickling, call_timeout=120), daemon=True)
        creator.start()
        folder = os.path.join(self.storage, "slow_data", "1", "v_slow_data_1")

        def partial():
            return [n for n in os.listdir(folder) if ":part-" in n] if os.path.isdir(folder) else []
        self.assertTrue(wait_for(partial, 120), "no partial download appeared in %s" % folder)
        first.expect_exit = True
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(60)
        creator.join(120)
        # The next agent takes the folder, and clears the partial download.
        again = self.agent()
        self.assertEqual(partial(), [], "the partial download a killed agent left is still there")
        self.assertRegex(again.log_text(), r"Removed \d+ partial download\(s\)")
        status, err = self.second_agent()
        self.assertEqual(status, 1, err)
        self.assertIn("held by another quor-agent (process %d)" % again.proc.pid, err)


class HookUpdateTest(AgentTestCase):
    def create(self, pipeline):
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        self.addCleanup(self.agent.client, "unload", r.first["pipeline"]["id"])
        return r

    def test_a_hook_fixed_at_its_url_runs_once_it_has_a_new_version(self):
        with open(h.HOOKS, "rb") as f:
            fixed = f.read()
        url = self.files.url + "/hooks/fix/agent_hooks.py"
        self.files.files["/hooks/fix/agent_hooks.py"] = fixed + b"\nraise RuntimeError('this hook is broken')\n"
        broken = self.create(hooked(self.files.url, "fixme", hook_url=url))
        self.assertNotIn("agent_hooks.py", message(broken))
        public_id = broken.first["pipeline"]["id"]
        run = self.agent.client("image-infer", public_id, self.png)
        self.assertNotEqual(run.rc, 0, run)
        # What the refusal of the dead pipeline's next request advises.
        again = self.agent.client("image-infer", public_id, self.png)
        advice = " ".join(line.get("status", {}).get("message", "") for line in again.lines)
        self.assertIn("this hook is broken", advice)
        self.assertIn("unload the pipeline and create it again, giving a file you fixed a new version", advice)
        # Fixed at its URL, the same request uses the stored bytes again,
        # and its answer says so.
        self.files.files["/hooks/fix/agent_hooks.py"] = fixed
        same = self.create(hooked(self.files.url, "fixme", hook_url=url))
        self.assertIn("Used as stored before from the same URL, not downloaded again: fixme/1/v_fixme_1/agent_hooks.py",
                      message(same))
        self.assertIn("give the file a new version, which downloads it anew", message(same))
        run = self.agent.client("image-infer", same.first["pipeline"]["id"], self.png)
        self.assertNotEqual(run.rc, 0, run)
        # A new version runs the fixed bytes.
        new = self.create(hooked(self.files.url, "fixme", hook_url=url, version="2"))
        self.assertNotIn("agent_hooks.py", message(new))
        run = self.agent.client("image-infer", new.first["pipeline"]["id"], self.png)
        self.assertEqual(run.rc, 0, run)

    def test_a_dependency_file_beside_no_hook_is_refused(self):
        self.files.files["/hooks/helper.py"] = b"VALUE = 2\n"
        pipeline = hooked(self.files.url, "lonely")
        generic = next(s for s in pipeline["graph"]["sections"] if s["name"] == "Generic")
        generic["depend_files"] = [{"key": "helper", "file": h.file_object(self.files.url + "/hooks/helper.py",
                                                                           "lonely", "helper.py", "2")}]
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertIn('has the name "lonely" and version "2", those of no Python hook file of the request (its hook '
                      'files are "lonely" version "1")', message(r))
        self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "lonely", "2")))


class WorkedRequestTest(unittest.TestCase):
    def test_the_manuals_hook_helper_and_data_file_run(self):
        """samples/configs/agent_labelled.json, its files served as the
        manual serves them: every image is answered with its labels' names,
        read by the helper from the data file beside it, and what the hook
        prints is on the agent's standard output."""
        with open(os.path.join(SAMPLES, "agent_labelled.json")) as f:
            text = f.read()
        served = {}
        for name in ("labelled.py", "labels.py", "labels.txt", "agent_hooks.py"):
            with open(os.path.join(SAMPLES, name), "rb") as f:
                served["/" + name] = f.read()
        with open(os.path.join(h.FIXTURES, "tiny_detect.onnx"), "rb") as f:
            served["/tiny_detect.onnx"] = f.read()
        with h.HttpServer(served) as files, h.Agent("-py_origins", files.url + "/") as agent:
            request = text.replace("http://127.0.0.1:8090/", files.url + "/")
            r = agent.client("create", "-", stdin=request)
            self.assertEqual(r.code(), "OK", r)
            public_id = r.first["pipeline"]["id"]
            run = agent.client("image-infer", public_id, os.path.join(h.FIXTURES, "red.png"))
            self.assertEqual(run.rc, 0, run)
            labels = [[c["label"] for c in json.loads(x["meta_data"]).get("classifications", [])]
                      for x in run.results()]
            self.assertEqual(labels, [["brightness", "detail"]], run)

            def printed():
                with open(agent.out_path) as f:
                    return re.search(r"frame \d+: brightness, detail", f.read())
            self.assertTrue(wait_for(printed, 30), "the hook's print is not on the agent's standard output")
            self.assertEqual(agent.client("unload", public_id).code(), "OK")


if __name__ == "__main__":
    unittest.main(verbosity=2)
