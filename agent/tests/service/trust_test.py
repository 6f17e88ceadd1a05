"""A hostile client against the running agent: only trusted Python may run
inside it, and what a request makes it write stays in its storage folder.

The agent trusts Python files from the /hooks/ folder of one loopback file
server (which, like some servers do, drops ';' parameters from a path
segment, reads overlong UTF-8 "%c0%ae" as '.', and decodes escaped
characters of a path before it resolves it); a second loopback file server plays the untrusted
origin. Every piece of code an attack would run creates a marker file
outside storage: the marker must never appear. A description the agent
accepts is streamed, so that code it let through would run."""
import json
import os
import posixpath
import re
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402


def hook_file(url, name, file_name):
    return h.file_object(url, name, file_name)


def with_hooks(pipeline, file_object):
    """The pipeline with every Python element's file replaced."""
    pipeline = json.loads(json.dumps(pipeline))
    for section in pipeline["graph"]["sections"]:
        for element in section.get("py_elements", []):
            element["file"] = file_object
    return pipeline


def section_named(pipeline, name):
    return next(s for s in pipeline["graph"]["sections"] if s["name"] == name)


class TrustTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = h.class_temp_dir(cls, "agenttrust")
        cls.files = h.model_server()
        cls.hooks_source = cls.files.files["/hooks/agent_hooks.py"]

        def decoding(request):
            path = re.sub(r";[^/]*", "", request.path).replace("%c0%ae", ".")
            path = posixpath.normpath(urllib.parse.unquote(path))
            if request.method == "GET" and path != request.path and path in cls.files.files:
                return 200, cls.files.files[path]
            return None
        cls.files.handler = decoding
        cls.untrusted = h.HttpServer()
        cls.agent = h.hooks_agent(cls.files)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.untrusted.close()
        cls.files.close()

    def evil(self, marker):
        """Code that leaves `marker` behind, then behaves as the sample hooks
        (so that a pipeline running it goes on)."""
        return ("open(%r, 'w').write('ran')\n" % marker).encode() + self.hooks_source

    def attempt(self, pipeline):
        """Creates the pipeline; when the agent accepts it, streams it to its
        end and unloads it. The Create answer."""
        r = self.agent.create(pipeline)
        if r.code() == "OK":
            public_id = r.first["pipeline"]["id"]
            self.stream = self.agent.client("stream-infer", public_id, call_timeout=120)
            self.agent.client("unload", public_id)
        return r

    def assertRefusedAndNothingRan(self, pipeline, marker, reason):
        r = self.attempt(pipeline)
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertFalse(os.path.exists(marker), "untrusted code ran")
        self.assertIn(reason, self.agent.log_text())

    def test_a_hook_key_is_recognised_as_the_configuration_reader_reads_it(self):
        # The reader matches keys by prefix: get_object_x is a get_object
        # hook, here a function of the standard library run on the client's
        # command, with nothing downloaded at all.
        marker = os.path.join(self.tmp, "prefix-ran")
        pipeline = h.sample_pipeline(self.files.url, name="prefix")
        section_named(pipeline, "Generic")["elements"].append(
            {"key": "get_object_x", "value": "%s:system:touch %s" % (os.__file__, marker)})
        self.assertRefusedAndNothingRan(pipeline, marker, "names a Python hook")

    def test_a_file_already_there_serves_python_only_when_it_came_from_a_trusted_origin(self):
        marker = os.path.join(self.tmp, "already-ran")
        self.untrusted.files["/data/hooks.txt"] = self.evil(marker)
        # First a data file of an untrusted origin, under the name, version
        # and file name that a trusted hook uses next.
        planted = h.sample_pipeline(self.files.url, name="plant")
        section_named(planted, "Generic")["file_elements"] = [
            {"key": "data", "file": hook_file(self.untrusted.url + "/data/hooks.txt", "shared_hooks", "hooks.txt")}]
        plant = self.agent.create(planted)
        self.assertEqual(plant.code(), "OK", plant)
        trusted = with_hooks(h.sample_pipeline(self.files.url, name="reuse"),
                             hook_file(self.files.url + "/hooks/agent_hooks.py", "shared_hooks", "hooks.txt"))
        # While the planting pipeline lives its file is not replaced, and
        # not taken for the hook either.
        r = self.attempt(trusted)
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertFalse(os.path.exists(marker), "untrusted code ran")
        self.assertEqual(self.agent.client("unload", plant.first["pipeline"]["id"]).code(), "OK")
        r = self.attempt(trusted)
        self.assertEqual(r.code(), "OK", r)
        self.assertFalse(os.path.exists(marker), "untrusted code ran")
        self.assertEqual(len(self.stream.results()), h.CLIP_FRAMES, self.stream)
        with open(os.path.join(self.agent.storage, "shared_hooks/1/v_shared_hooks_1/hooks.txt"), "rb") as f:
            self.assertEqual(f.read(), self.hooks_source)

    def test_escaped_separators_cannot_lead_out_of_the_trusted_prefix(self):
        marker = os.path.join(self.tmp, "escaped-ran")
        self.files.files["/untrusted/evil.py"] = self.evil(marker)
        for escaped in ("..%2funtrusted/evil.py", "..%2Funtrusted/evil.py", "%2e%2e/untrusted/evil.py",
                        "..;/untrusted/evil.py", "%c0%ae%c0%ae/untrusted/evil.py", "x/..;x=1/../untrusted/evil.py"):
            with self.subTest(escaped):
                url = self.files.url + "/hooks/" + escaped
                pipeline = h.sample_pipeline(self.files.url, name="escaped", hooks_url=url)
                self.assertRefusedAndNothingRan(pipeline, marker, "a Python URL's path may hold only letters")

    def test_no_module_of_an_untrusted_origin_lies_beside_a_trusted_hook(self):
        marker = os.path.join(self.tmp, "planted-ran")
        # A trusted hook that imports a helper module when there is one.
        self.files.files["/hooks/uses_helper.py"] = self.hooks_source + (
            b"\ntry:\n    import quor_helper\nexcept ImportError:\n    pass\n")
        for file_name in ("quor_helper.py", "quor_helper.so", "quor_helper.pyc"):
            self.untrusted.files["/m/" + file_name] = self.evil(marker)
        hook = hook_file(self.files.url + "/hooks/uses_helper.py", "helper_hooks", "uses_helper.py")
        for kind in ("file_elements", "depend_files"):
            for file_name in ("quor_helper.py", "quor_helper.so", "quor_helper.pyc"):
                with self.subTest(kind=kind, file=file_name):
                    pipeline = with_hooks(h.sample_pipeline(self.files.url, name="planted"), hook)
                    planted = hook_file(self.untrusted.url + "/m/" + file_name, "helper_hooks", file_name)
                    section_named(pipeline, "Generic")[kind] = [{"key": "helper", "file": planted}]
                    self.assertRefusedAndNothingRan(pipeline, marker, "Refused the Python file")
        # One put there by other means (no known origin) is refused as well.
        folder = os.path.join(self.agent.storage, "helper_hooks/1/v_helper_hooks_1")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "quor_helper.py"), "wb") as f:
            f.write(self.evil(marker))
        pipeline = with_hooks(h.sample_pipeline(self.files.url, name="planted"), hook)
        self.assertRefusedAndNothingRan(pipeline, marker, "holds quor_helper.py")
        self.assertEqual(self.untrusted.recorded("GET", "/m/"), [], "an untrusted Python file was fetched")

    def test_an_encode_output_stays_in_the_pipelines_storage_folder(self):
        victim = os.path.join(self.tmp, "victim.mp4")
        with open(victim, "w") as f:
            f.write("keep")
        for url in (victim, "../../victim.mp4", "file:victim.mp4", "pipe:1", "sub/out.mp4"):
            with self.subTest(url):
                pipeline = h.with_encode(h.sample_pipeline(self.files.url, name="encode"),
                                         [("url", url), ("width", 176), ("height", 144)])
                r = self.attempt(pipeline)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                with open(victim) as f:
                    self.assertEqual(f.read(), "keep")
        self.assertIn("Invalid output", self.agent.log_text())
        # A plain file name is written in the pipeline's folder.
        pipeline = h.with_encode(h.sample_pipeline(self.files.url, name="encode"), [("url", "out.mp4")])
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        folder = os.path.join(self.agent.storage, "encode", "1")
        configs = [name for name in os.listdir(folder) if name.endswith(".cfg")]
        with open(os.path.join(folder, configs[0])) as f:
            self.assertIn("\nurl=%s/out.mp4\n" % folder, f.read())
        self.agent.client("unload", r.first["pipeline"]["id"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
