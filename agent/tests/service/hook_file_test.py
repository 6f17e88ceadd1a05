"""Hook files against the running agent: a pipeline runs the hook code
stored for it (its hook file and the modules beside it), whatever ran
before from files of the same names; the agent
writes nothing beside a hook it imports; hooks see the frame numbers the
answers carry; and the agent's hooks and log do not depend on the
environment it was started with."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

# A hook that answers one detection per frame: its label the frame number
# the hook sees, its confidence the VERSION of the file it came from.
NUMBERED = b'''

def numbered(obj, frame):
    out = {name: (None, 0, (0, 0, 0), (0, 0, 0)) for name in frame
           if name != "FrameNo" and "detection_out" not in name}
    out["detect"] = _buffer(np.array([[frame["FrameNo"], VERSION, 0.1, 0.2, 0.3, 0.4]], dtype=np.float32))
    return out


def numbered_loudly(obj, frame):
    """numbered, after a warning and a line that is not ASCII on standard
    output."""
    import warnings
    warnings.warn("an old way", DeprecationWarning)
    print("the hook says: h\\u00e9llo")
    return numbered(obj, frame)
'''


# A hook that tries `extra` beside it as it is imported and imports helper2
# beside it only from frame 2 on: its confidence is helper2's VERSION from
# then, before it 0.5 when extra was found and 0.25 when not.
LAZY = b'''

try:
    import extra
except ImportError:
    extra = None


def lazy(obj, frame):
    out = {name: (None, 0, (0, 0, 0), (0, 0, 0)) for name in frame
           if name != "FrameNo" and "detection_out" not in name}
    if frame["FrameNo"] >= 2:
        import helper2
        code = helper2.VERSION
    else:
        code = 0.5 if extra else 0.25
    out["detect"] = _buffer(np.array([[frame["FrameNo"], code, 0.1, 0.2, 0.3, 0.4]], dtype=np.float32))
    return out
'''


def hooks_version(source, version):
    return source + NUMBERED + b"\nVERSION = %r\n" % version


def image_pipeline(files_url, name, hook_url, hook_name, hook="numbered", system=(), helper_url=None, image=True,
                   depends=(), file_name="hk.py"):
    """The sample image pipeline (a stream pipeline unless `image`) whose
    every hook comes from `hook_url`, stored under the name `hook_name` as
    `file_name`; `system` adds [System] keys; `helper_url` adds a
    dependency stored beside it as helper.py, `depends` more as (url, file
    name)."""
    pipeline = h.sample_pipeline(files_url, name=name, image=image, hook=hook)
    hook_file = h.file_object(hook_url, hook_name, file_name)
    for section in pipeline["graph"]["sections"]:
        for element in section.get("py_elements", []):
            element["file"] = hook_file
        if section["name"] == "System":
            keys = dict(system)
            section["elements"] = [e for e in section["elements"] if e["key"] not in keys]
            section["elements"] += h.elements(keys.items())
        if section["name"] == "Generic":
            named = ([(helper_url, "helper.py")] if helper_url else []) + list(depends)
            section["depend_files"] = [{"key": "dep%d" % n, "file": h.file_object(url, hook_name, file_name)}
                                       for n, (url, file_name) in enumerate(named)]
    return pipeline


def detections(result):
    """(image id, [(label, confidence)]) of each answer to an image."""
    out = []
    for line in result.lines:
        for r in line.get("infer_results", []):
            meta = json.loads(r["meta_data"])
            out.append((int(meta["id"]), [(round(float(d["label_id"])), round(d["confidence"], 2))
                                          for d in meta.get("detections", [])]))
    return out


def pycache_folders(root):
    return [os.path.join(d, n) for d, names, _ in os.walk(root) for n in names if n == "__pycache__"]


class HookFileCase(unittest.TestCase):
    @classmethod
    def serve(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        source = cls.files.files["/hooks/agent_hooks.py"]
        cls.files.files["/hooks/x/hk.py"] = hooks_version(source, 0.25)
        cls.files.files["/hooks/y/hk.py"] = hooks_version(source, 0.75)
        # One hook file whose VERSION comes from the helper module beside it.
        cls.files.files["/hooks/helped.py"] = source + NUMBERED + b"\nfrom helper import VERSION\n"
        cls.files.files["/hooks/x/helper.py"] = b"VERSION = 0.25\n"
        cls.files.files["/hooks/y/helper.py"] = b"VERSION = 0.75\n"
        cls.files.files["/hooks/lazy/hk.py"] = source + LAZY
        cls.files.files["/hooks/lazy/helper2.py"] = b"VERSION = 0.75\n"
        cls.files.files["/hooks/lazy/extra.py"] = b"WHO = 'extra'\n"
        cls.tmp = h.class_temp_dir(cls, "quor-hook-file-test-")
        cls.images = [h.write_temp(cls.tmp, "i%d.png" % i, h.png(24, 16, seed=i)) for i in range(10)]

    def create(self, agent, pipeline):
        """Creates `pipeline`, to be unloaded at the end of the test: its id."""
        made = agent.create(pipeline)
        self.assertEqual(made.code(), "OK", made)
        public_id = made.first["pipeline"]["id"]
        self.addCleanup(agent.client, "unload", public_id)
        return public_id

    def answer(self, agent, public_id, count):
        """The (label, confidence) pairs of the answers to `count` images
        sent to `public_id` on one call, sorted."""
        answers = agent.client("image-infer", public_id, *self.images[:count], call_timeout=120)
        self.assertEqual(answers.rc, 0, answers)
        got = sorted(d for _, found in detections(answers) for d in found)
        self.assertEqual(len(got), count, answers)
        return got

    def run_images(self, agent, pipeline, count=1):
        """Creates `pipeline`, sends it `count` images on one call and
        unloads it: the answers' detections."""
        made = agent.create(pipeline)
        self.assertEqual(made.code(), "OK", made)
        public_id = made.first["pipeline"]["id"]
        try:
            answers = agent.client("image-infer", public_id, *self.images[:count], call_timeout=120)
            self.assertEqual(answers.rc, 0, answers)
            return detections(answers)
        finally:
            self.assertEqual(agent.client("unload", public_id).code(), "OK")


class HookFileTest(HookFileCase):
    @classmethod
    def setUpClass(cls):
        cls.serve()
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def test_a_pipeline_runs_the_hook_file_stored_for_it(self):
        x = self.files.url + "/hooks/x/hk.py"
        y = self.files.url + "/hooks/y/hk.py"
        # Two clients in turn name the same stored file from their own
        # origins; each pipeline answers with its own file's code.
        for client, url, version in (("x", x, 0.25), ("y", y, 0.75), ("x", x, 0.25)):
            with self.subTest(client=client):
                got = self.run_images(self.agent, image_pipeline(self.files.url, "replaced_" + client, url, "shared1"))
                self.assertEqual(got, [(0, [(0, version)])])
                with open(os.path.join(self.agent.storage, "shared1/1/v_shared1_1/hk.py"), "rb") as f:
                    self.assertEqual(f.read(), self.files.files["/hooks/%s/hk.py" % client])
        self.assertEqual(pycache_folders(self.agent.storage), [])

    def test_a_pipeline_runs_the_helper_modules_stored_for_it(self):
        # The same hook file each time; the helper.py beside it is the
        # client's: in another folder, then replacing the first one's.
        hook = self.files.url + "/hooks/helped.py"
        for folder, client, version in (("helped1", "x", 0.25), ("helped2", "y", 0.75), ("helped1", "y", 0.75)):
            with self.subTest(folder=folder, client=client):
                helper = self.files.url + "/hooks/%s/helper.py" % client
                pipeline = image_pipeline(self.files.url, "helped_" + client, hook, folder, helper_url=helper)
                self.assertEqual(self.run_images(self.agent, pipeline), [(0, [(0, version)])])
                with open(os.path.join(self.agent.storage, folder, "1", "v_%s_1" % folder, "helper.py"), "rb") as f:
                    self.assertEqual(f.read(), self.files.files["/hooks/%s/helper.py" % client])
        self.assertEqual(pycache_folders(self.agent.storage), [])

    def test_a_refusal_counts_the_pipelines_that_use_a_file(self):
        # The pipeline names the file in six hook elements.
        x = self.agent.create(image_pipeline(self.files.url, "counted_x", self.files.url + "/hooks/x/hk.py", "shared2"))
        self.assertEqual(x.code(), "OK", x)
        try:
            y = self.agent.create(image_pipeline(self.files.url, "counted_y", self.files.url + "/hooks/y/hk.py",
                                                 "shared2"))
            self.assertEqual(y.code(), "INVALID_REQ", y)
            self.assertIn("it is used by 1 live pipeline(s) or request(s) in progress", y.first["status"]["message"])
        finally:
            self.assertEqual(self.agent.client("unload", x.first["pipeline"]["id"]).code(), "OK")

    def test_a_live_pipeline_imports_the_modules_its_folder_held_when_it_was_made(self):
        # X's folder holds hk.py and helper2.py, which hk.py imports only from
        # frame 2 on; after X's first answers another pipeline adds extra.py
        # there (nothing is replaced) and makes its hooks from the folder as
        # it is then.
        lazy = self.files.url + "/hooks/lazy/"
        x = self.create(self.agent, image_pipeline(self.files.url, "lazy_x", lazy + "hk.py", "lazyfold", hook="lazy",
                                                   depends=[(lazy + "helper2.py", "helper2.py")]))
        self.assertEqual(self.answer(self.agent, x, 2), [(0, 0.25), (1, 0.25)])
        y = self.create(self.agent, image_pipeline(self.files.url, "lazy_y", lazy + "hk.py", "lazyfold", hook="lazy",
                                                   depends=[(lazy + "extra.py", "extra.py")]))
        self.assertEqual(self.answer(self.agent, y, 1), [(0, 0.5)], "a pipeline made now finds extra.py")
        self.assertEqual(self.answer(self.agent, x, 3), [(2, 0.75), (3, 0.75), (4, 0.75)],
                         "X's later frames import helper2 from its folder as it was when X was made")

    def test_a_module_beside_a_live_pipelines_hooks_is_not_replaced(self):
        # Stream pipeline X's hook imports the helper.py an earlier pipeline
        # stored beside it; X does not name it. Another Create that would
        # store a new helper.py there is refused, naming X, and X's later
        # runs import the helper it was made with.
        hook = self.files.url + "/hooks/helped.py"
        helper = self.files.url + "/hooks/%s/helper.py"
        earlier = image_pipeline(self.files.url, "unlisted_w", hook, "unlisted", helper_url=helper % "x")
        self.assertEqual(self.run_images(self.agent, earlier), [(0, [(0, 0.25)])])
        x = self.create(self.agent, image_pipeline(self.files.url, "unlisted_x", hook, "unlisted", image=False))
        replacing = image_pipeline(self.files.url, "unlisted_z", hook, "unlisted", helper_url=helper % "y")
        for run in range(2):
            with self.subTest(run=run):
                r = self.agent.client("stream-infer", x, call_timeout=120)
                self.assertEqual(r.states()[-1], "STREAM_EOS", r)
                codes = {c for _, found in detections(r) for _, c in found}
                self.assertEqual((len(r.results()), codes), (h.CLIP_FRAMES, {0.25}), r)
                z = self.agent.create(replacing)
                self.assertEqual(z.code(), "INVALID_REQ", z)
                self.assertIn("it is a module beside the Python hooks of live pipeline(s) %s, which import the "
                              "modules of their folder as it was when they were made" % x,
                              z.first["status"]["message"])
        self.assertEqual(self.agent.client("unload", x).code(), "OK")
        # X gone, the helper may be replaced, and the next pipeline runs it.
        self.assertEqual(self.run_images(self.agent, replacing), [(0, [(0, 0.75)])])

    def test_hooks_see_the_frame_numbers_the_answers_carry(self):
        # Two passes of five images: the second pass's images are 5 to 9.
        pipeline = image_pipeline(self.files.url, "numbered", self.files.url + "/hooks/x/hk.py", "numbered",
                                  system=[("time", 5), ("iter_num", 2)])
        got = self.run_images(self.agent, pipeline, count=10)
        self.assertEqual(sorted(got), [(i, [(i, 0.25)]) for i in range(10)])


class EnvironmentTest(HookFileCase):
    """An agent started with an environment that would change what Python
    or the logging library does."""

    @classmethod
    def setUpClass(cls):
        cls.serve()
        shadow = os.path.join(cls.tmp, "shadow")
        os.makedirs(shadow)
        with open(os.path.join(shadow, "json.py"), "w") as f:
            f.write("raise ImportError('json from PYTHONPATH')\n")
        cls.python_env = {
            "PYTHONDONTWRITEBYTECODE": None, "PYTHONUNBUFFERED": None, "PYTHONPATH": shadow,
            "PYTHONWARNINGS": "error", "PYTHONOPTIMIZE": "2", "PYTHONIOENCODING": "ascii:strict",
            "LANG": "xx_YY.UTF-8", "LC_ALL": None, "LC_CTYPE": None,
        }
        # Variables that would keep an interpreter that read them from
        # starting at all: apart, so that the finer ones above are seen.
        cls.start_env = {"PYTHONHASHSEED": "not a number", "PYTHONHOME": os.path.join(cls.tmp, "no-home"),
                         "PYTHONMALLOC": "no such allocator"}

    def test_hooks_run_the_same_whatever_the_agents_environment_holds(self):
        with h.hooks_agent(self.files, env=self.python_env) as agent:
            pipeline = image_pipeline(self.files.url, "environment", self.files.url + "/hooks/x/hk.py", "env_hooks",
                                      hook="numbered_loudly")
            # Twice: the second Create finds the hook's folder as the first
            # left it.
            for attempt in range(2):
                with self.subTest(attempt=attempt):
                    self.assertEqual(self.run_images(agent, pipeline, count=2), [(0, [(0, 0.25)]), (1, [(1, 0.25)])])
            self.assertEqual(pycache_folders(agent.storage), [])
            # What the hook printed is out already, in UTF-8.
            with open(agent.out_path, encoding="utf-8") as f:
                self.assertEqual(f.read().count("the hook says: h\u00e9llo\n"), 4)

    def test_variables_that_would_stop_an_interpreter_are_not_read(self):
        with h.hooks_agent(self.files, env=self.start_env) as agent:
            pipeline = image_pipeline(self.files.url, "start_environment", self.files.url + "/hooks/x/hk.py",
                                      "start_env_hooks")
            self.assertEqual(self.run_images(agent, pipeline, count=2), [(0, [(0, 0.25)]), (1, [(1, 0.25)])])

    def test_the_agents_log_follows_its_command_line_only(self):
        glog_env = {"GLOG_minloglevel": "1", "GLOG_logtostderr": "1", "GLOG_v": "3", "GLOG_log_prefix": "0"}

        def serves(agent):
            r = agent.client("agent-status", timeout=60, call_timeout=10)
            return r.first.get("info", {}).get("state") == "AGENT_READY"
        # Started once it answers, whatever it logs: an agent that followed
        # GLOG_minloglevel would log no INFO line at all.
        with h.Agent(env=glog_env, ready=serves) as agent:
            # "Server listening on" (an INFO line) is on standard error; the
            # log files are in -log_dir, with glog's prefix.
            log = agent.log_text()
            self.assertIn(h.Agent.LISTENING, log, "the agent serves but logged no INFO line on standard error: it "
                                                  "followed GLOG_minloglevel or GLOG_logtostderr of its environment")
            self.assertIn("The agent ignores GLOG_log_prefix, GLOG_logtostderr, GLOG_minloglevel, GLOG_v in its "
                          "environment", log)
            self.assertRegex(log, r"(?m)^(\x1b\[m)?I\d{8} [0-9:.]+ +\d+ main\.cpp:\d+\] Server listening on: ")
            self.assertNotIn("Check command line", log)  # a line at -v 2
            infos = [n for n in os.listdir(agent.log_dir) if ".INFO." in n]
            self.assertEqual(len(infos), 1, os.listdir(agent.log_dir))
            with open(os.path.join(agent.log_dir, infos[0])) as f:
                self.assertIn("Server listening on: ", f.read())


if __name__ == "__main__":
    unittest.main()
