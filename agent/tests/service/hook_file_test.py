"""Hook files against the running agent: a pipeline runs the hook code
stored for it (its hook file and the modules and data files beside it,
compiled modules too), whatever ran before from files of the same names,
and never an import begun on other files; modules that stay alive after
their pipeline is unloaded are taken back, not imported again; the agent
writes nothing beside a hook it imports; hooks see the frame numbers the
answers carry; and the agent's hooks and log do not depend on the
environment it was started with."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
from session_test import ImageCall  # noqa: E402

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


# A hook that answers one detection per frame whose label is what code(),
# given by the text after it, returns.
CODED = b'''

def coded(obj, frame):
    out = {name: (None, 0, (0, 0, 0), (0, 0, 0)) for name in frame
           if name != "FrameNo" and "detection_out" not in name}
    out["detect"] = _buffer(np.array([[code(), 0.5, 0.1, 0.2, 0.3, 0.4]], dtype=np.float32))
    return out
'''

# The compiled modules "ext" of the hook tests (value 1, value 2, and
# value 3 set up once per process), built beside the agent.
EXTENSIONS = os.environ.get("SORV_TEST_EXTENSIONS", "")


def extension(kind):
    with open(os.path.join(EXTENSIONS, "extension_%s.so" % kind), "rb") as f:
        return f.read()


def held_helper(value, held):
    """A helper module whose VALUE is `value`: as it is imported it leaves
    /tmp/quor_helper_<pid>_<value>, and when `held` it then waits while
    /tmp/quor_import_hold_<pid> exists."""
    text = ("import os as _os, time as _t\nVALUE = %d\n"
            "open('/tmp/quor_helper_%%d_%%d' %% (_os.getpid(), VALUE), 'w').close()\n" % value)
    if held:
        text += ("_end = _t.time() + 600\n"
                 "while _os.path.exists('/tmp/quor_import_hold_%d' % _os.getpid()) and _t.time() < _end:\n"
                 "    _t.sleep(0.05)\n")
    return text.encode()


def reply_codes(replies):
    """The labels of the detections of each answer in `replies`."""
    return [round(float(d["label_id"])) for r in replies for res in r.infer_results
            for d in json.loads(res.meta_data).get("detections", [])]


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
                self.assertEqual(z.code(), "INVALID_REQ",
                                 "a Create replaced the helper.py that live pipeline %s's hooks import: %s" % (x, z))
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


class ModuleBytesTest(HookFileCase):
    """A hook runs the bytes its Create stored, modules, compiled modules
    and data files read at import included; an import begun on other files
    is never waited for or shared; a module that stays alive after its
    pipeline's unload is taken back for the same bytes, not imported
    again."""

    @classmethod
    def setUpClass(cls):
        cls.serve()
        source = cls.files.files["/hooks/agent_hooks.py"]
        cls.files.files["/hooks/ext/hk.py"] = source + CODED + b"\nimport ext\n\ndef code():\n    return ext.value()[0]\n"
        for kind in ("v1", "v2", "once"):
            cls.files.files["/hooks/ext/%s/ext.so" % kind] = extension(kind)
        cls.files.files["/hooks/held/hk.py"] = source + CODED + b"\nimport helper\n\ndef code():\n    return helper.VALUE\n"
        cls.files.files["/hooks/held/3/helper.py"] = held_helper(3, True)
        cls.files.files["/hooks/held/4/helper.py"] = held_helper(4, False)
        cls.files.files["/hooks/data/hk.py"] = source + CODED + (
            b"\nwith open(os.path.join(os.path.dirname(__file__), 'labels.txt')) as _f:\n"
            b"    _LABEL = int(_f.read())\n\ndef code():\n    return _LABEL\n")
        cls.files.files["/hooks/data/5/labels.txt"] = b"5\n"
        cls.files.files["/hooks/data/6/labels.txt"] = b"6\n"
        # Each copy of the module counts itself while it lives; the hook
        # counts its imports, registers an atexit function and starts a
        # thread, each of which keeps it alive after its release. It
        # answers copies * 100 + imports * 10 + its threads.
        cls.files.files["/hooks/kept/hk.py"] = source + CODED + b"""
import atexit as _atexit, builtins as _builtins, threading as _threading


class _Copy:
    def __init__(self):
        _builtins.quor_kept_copies = getattr(_builtins, "quor_kept_copies", 0) + 1

    def __del__(self):
        _builtins.quor_kept_copies -= 1


_COPY = _Copy()
_builtins.quor_kept_imports = getattr(_builtins, "quor_kept_imports", 0) + 1


def _at_exit():
    return _COPY


_atexit.register(_at_exit)
_STOP = _threading.Event()


def _wait():
    _STOP.wait()


_threading.Thread(target=_wait, name="quor_kept", daemon=True).start()


def code():
    threads = sum(t.name == "quor_kept" for t in _threading.enumerate())
    return _builtins.quor_kept_copies * 100 + _builtins.quor_kept_imports * 10 + threads
"""
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def codes(self, pipeline):
        """Creates `pipeline`, sends it one image and unloads it: the labels
        of its answer."""
        return [label for _, found in self.run_images(self.agent, pipeline) for label, _ in found]

    def ext_pipeline(self, kind, folder):
        return image_pipeline(self.files.url, "ext_" + kind, self.files.url + "/hooks/ext/hk.py", folder,
                              hook="coded", depends=[(self.files.url + "/hooks/ext/%s/ext.so" % kind, "ext.so")])

    def test_a_compiled_module_runs_the_bytes_its_create_stored(self):
        # The same hook, its ext.so stored anew from another URL after each
        # unload.
        for kind, value in (("v1", 1), ("v2", 2), ("v1", 1)):
            with self.subTest(kind=kind):
                self.assertEqual(self.codes(self.ext_pipeline(kind, "extfold")), [value],
                                 "the hooks ran another compiled module than the %s bytes their Create stored" % kind)

    def test_a_compiled_module_set_up_once_per_process_serves_every_create_of_its_bytes(self):
        for cycle in range(3):
            with self.subTest(cycle=cycle):
                self.assertEqual(self.codes(self.ext_pipeline("once", "oncefold")), [3],
                                 "a compiled module that may be set up once per process was set up again")

    def test_a_create_never_waits_for_or_gets_an_import_begun_on_other_files(self):
        # P3's helper.py does not finish its import while the test holds it;
        # P3 is unloaded meanwhile. P4 names the same hook file and a fixed
        # helper.py (stored anew): it is answered by its own import, while
        # P3's is still held.
        pid = self.agent.proc.pid
        hold = "/tmp/quor_import_hold_%d" % pid
        open(hold, "w").close()
        marks = ["/tmp/quor_helper_%d_%d" % (pid, value) for value in (3, 4)]
        for path in [hold] + marks:  # the hold goes first: the import then ends
            self.addCleanup(lambda p=path: os.path.exists(p) and os.remove(p))
        channel = grpc.insecure_channel(self.agent.target)
        self.addCleanup(channel.close)
        hook = self.files.url + "/hooks/held/hk.py"

        def pipeline(value):
            return image_pipeline(self.files.url, "held%d" % value, hook, "heldfold", hook="coded",
                                  helper_url=self.files.url + "/hooks/held/%d/helper.py" % value)
        p3 = self.create(self.agent, pipeline(3))
        call = ImageCall(channel, p3)
        try:
            call.send(0)
            self.assertTrue(h.wait_for(lambda: os.path.exists(marks[0]), timeout=120),
                            "P3's helper was never imported: %s" % call.replies)
            r = self.agent.client("unload", p3, call_timeout=90, timeout=120)
            self.assertEqual(r.code(), "OK", r)
        finally:
            call.close()
        p4 = self.create(self.agent, pipeline(4))
        call = ImageCall(channel, p4)
        try:
            call.send(0)
            answered = call.wait(lambda c: len(c.results()) == 1 or c.ended(), timeout=60)
            if not answered:
                # Let P3's import end, to see what P4 then gets.
                os.remove(hold)
                call.wait(lambda c: len(c.results()) == 1 or c.ended(), timeout=60)
            self.assertTrue(answered, "P4 was not answered while P3's import was held: its Create waits for the "
                                      "import begun on P3's files; then it answered %s" % reply_codes(call.replies))
            self.assertEqual(reply_codes(call.replies), [4],
                             "P4 was answered by another import than that of its own files: %s" % call.replies)
        finally:
            call.close()

    def test_a_data_file_its_hooks_read_at_import_is_theirs(self):
        # W stores labels.txt beside the hook (5), which the hook reads as it
        # is imported; X, live, names only the hook and runs with it. A
        # Create that would store another labels.txt there is refused while
        # X lives; once X is unloaded it is stored and read.
        hook = self.files.url + "/hooks/data/hk.py"

        def pipeline(name, label=None):
            labels = [(self.files.url + "/hooks/data/%d/labels.txt" % label, "labels.txt")] if label else []
            return image_pipeline(self.files.url, name, hook, "datafold", hook="coded", depends=labels)
        self.assertEqual(self.codes(pipeline("data_w", 5)), [5])
        x = self.create(self.agent, pipeline("data_x"))
        self.assertEqual([label for label, _ in self.answer(self.agent, x, 1)], [5])
        y = self.agent.create(pipeline("data_y", 6))
        self.assertEqual(y.code(), "INVALID_REQ",
                         "a Create replaced the labels.txt that live pipeline %s's hooks read: %s" % (x, y))
        self.assertIn("it is a file beside the Python hooks of live pipeline(s) %s" % x,
                      y.first["status"]["message"])
        self.assertEqual(self.agent.client("unload", x).code(), "OK")
        self.assertEqual(self.codes(pipeline("data_y", 6)), [6],
                         "the hooks did not read the labels.txt their Create stored")

    def test_a_module_alive_after_its_unload_is_taken_back_not_imported_again(self):
        # One live copy, one import and one thread, however many pipelines
        # of the same bytes come and go.
        threads = None
        pipeline = image_pipeline(self.files.url, "kept", self.files.url + "/hooks/kept/hk.py", "keptfold",
                                  hook="coded")
        for cycle in range(4):
            with self.subTest(cycle=cycle):
                self.assertEqual(self.codes(pipeline), [111],
                                 "copies * 100 + imports * 10 + threads: a module kept alive by an atexit function "
                                 "and a thread was imported again")
            threads = threads or self.agent.threads()
        self.assertTrue(h.wait_for(lambda: self.agent.threads() <= threads + 3, timeout=60),
                        "the agent's threads grew from %d to %d" % (threads, self.agent.threads()))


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
