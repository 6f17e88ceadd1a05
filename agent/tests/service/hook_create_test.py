"""What a pipeline's hooks run is decided at its Create, against the running
agent: the files of its hooks' folders as they were then (a file another
Create adds there later is not theirs; a partial download beside them is
no part of them; a folder too large to hold hooks refuses the Create), and
imported for its client alone: two clients' pipelines of one stored hook
never share its module or globals, hooks of two folders never share a
compiled module, and the copies of compiled modules, which the agent never
frees, are bounded by client."""
import json
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from hook_file_test import CODED, LAZY, detections, extension, image_pipeline  # noqa: E402

# A hook whose label counts the imports of its file in the process.
COUNTED = CODED + b"""
import builtins as _builtins
_builtins.quor_counted_imports = getattr(_builtins, "quor_counted_imports", 0) + 1


def code():
    return _builtins.quor_counted_imports
"""

# A hook whose label counts the frames its module's globals have seen.
GLOBAL = CODED + b"""
_SEEN = [0]


def code():
    _SEEN[0] += 1
    return _SEEN[0]
"""

# A hook whose label is 10 when the compiled module ext already carried the
# mark it leaves on it, plus the calls its copy of the library has counted.
MARKING = CODED + b"""
import ext


def code():
    had = getattr(ext, "quor_mark", 0)
    ext.quor_mark = 1
    return had * 10 + ext.value()[1]
"""


def outcome(agent, public_id, image, token_file=None):
    """Sends `image` to `public_id` on one call: the (label, confidence)
    pairs of its answer, and every reply and the client's errors as text."""
    r = agent.client("image-infer", public_id, image, call_timeout=120, token_file=token_file)
    return [d for _, found in detections(r) for d in found], json.dumps(r.lines) + r.stderr


def memfd_copies(agent):
    """The in-memory copies of compiled modules the agent holds open."""
    folder = "/proc/%d/fd" % agent.proc.pid
    count = 0
    for name in os.listdir(folder):
        try:
            count += os.readlink(os.path.join(folder, name)).startswith("/memfd:sorv-extension")
        except OSError:
            pass
    return count


class HookCreateCase(unittest.TestCase):
    @classmethod
    def serve(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)
        cls.source = cls.files.files["/hooks/agent_hooks.py"]
        cls.tmp = h.class_temp_dir(cls, "quor-hook-create-test-")
        cls.image = h.write_temp(cls.tmp, "i.png", h.png(24, 16))

    def create(self, pipeline, token_file=None):
        """Creates `pipeline`, to be unloaded at the end of the test: its id."""
        made = self.agent.create(pipeline, token_file=token_file)
        self.assertEqual(made.code(), "OK", made)
        public_id = made.first["pipeline"]["id"]
        self.addCleanup(self.agent.client, "unload", public_id, token_file=token_file)
        return public_id

    def labels(self, public_id, token_file=None):
        got, text = outcome(self.agent, public_id, self.image, token_file)
        return [label for label, _ in got], text


class FixedAtCreateTest(HookCreateCase):
    @classmethod
    def setUpClass(cls):
        cls.serve()
        late = cls.source + LAZY
        for n in (1, 2):
            cls.files.files["/hooks/late%d/hk.py" % n] = late
        cls.files.files["/hooks/late1/extra.py"] = b"WHO = 'extra'\n"
        cls.files.files["/hooks/late2/numpy.py"] = b"raise ImportError('the numpy.py beside the hook')\n"
        cls.files.files["/hooks/counted/hk.py"] = cls.source + COUNTED
        cls.files.files["/hooks/crowded/hk.py"] = cls.source + COUNTED
        cls.agent = h.hooks_agent(cls.files)
        cls.addClassCleanup(cls.agent.close)

    def late_pipeline(self, n, name, added=None):
        url = self.files.url + "/hooks/late%d/" % n
        depends = [(url + added, added)] if added else []
        return image_pipeline(self.files.url, name, url + "hk.py", "latefold%d" % n, hook="lazy", depends=depends)

    def test_a_file_added_beside_its_hooks_after_its_create_is_not_theirs(self):
        # A is made and not yet run; then another Create stores a module
        # beside A's hook file. A's first image is answered by the hooks
        # its Create stored: no extra (0.25), and NumPy's own numpy.
        for n, added in ((1, "extra.py"), (2, "numpy.py")):
            with self.subTest(added=added):
                a = self.create(self.late_pipeline(n, "late%d_a" % n))
                b = self.create(self.late_pipeline(n, "late%d_b" % n, added))
                got, text = outcome(self.agent, a, self.image)
                self.assertEqual(got, [(0, 0.25)], "pipeline A's hooks imported the %s another Create stored "
                                                   "beside them after A's Create: %s" % (added, text))
                if added == "extra.py":
                    got, text = outcome(self.agent, b, self.image)
                    self.assertEqual(got, [(0, 0.5)], "the Create that stored extra.py does not see it: " + text)

    def test_a_partial_download_beside_a_hook_is_no_part_of_it(self):
        # X, live, imported the hook; a download in progress leaves its
        # partial file beside it; Y, of the same bytes, shares X's import.
        hook = self.files.url + "/hooks/counted/hk.py"
        x = self.create(image_pipeline(self.files.url, "counted_x", hook, "countedfold", hook="coded"))
        self.assertEqual(self.labels(x)[0], [1])
        folder = os.path.join(self.agent.storage, "countedfold", "1", "v_countedfold_1")
        h.write_temp(folder, "helper.py:part-123", b"half a download")
        y = self.create(image_pipeline(self.files.url, "counted_y", hook, "countedfold", hook="coded"))
        labels, text = self.labels(y)
        self.assertEqual(labels, [1], "a partial download beside the hook made the same bytes import again: " + text)

    def test_a_folder_of_more_than_10000_entries_refuses_the_create(self):
        hook = self.files.url + "/hooks/crowded/hk.py"
        pipeline = image_pipeline(self.files.url, "crowded", hook, "crowdedfold", hook="coded")
        first = self.agent.create(pipeline)
        self.assertEqual(first.code(), "OK", first)
        self.assertEqual(self.agent.client("unload", first.first["pipeline"]["id"]).code(), "OK")
        # The folder holds hk.py; 10,000 trusted files more make 10,001.
        folder = os.path.join(self.agent.storage, "crowdedfold", "1", "v_crowdedfold_1")
        for n in range(10000):
            h.write_temp(folder, "d%d" % n, b"")
            h.write_temp(folder, "d%d:origin" % n, (self.files.url + "/hooks/crowded/d%d\n" % n).encode())
        r = self.agent.create(pipeline)
        if r.code() == "OK":
            self.agent.client("unload", r.first["pipeline"]["id"])
        self.assertEqual(r.code(), "INVALID_REQ", "a Create whose hook's folder holds 10001 entries was accepted: %s"
                         % r)
        self.assertIn("it holds more than 10000 files and folders", r.first["status"]["message"])


class ClientsTest(HookCreateCase):
    """Clients are tokens (-auth) the auth service knows; one whose copies of
    compiled modules reach its share (a quarter of -hook_modules_mb 32)."""

    TOKENS = ["tok-a", "tok-b", "tok-c", "tok-d"]

    @classmethod
    def setUpClass(cls):
        cls.serve()
        cls.files.files["/hooks/global/hk.py"] = cls.source + GLOBAL
        cls.files.files["/hooks/mark/hk.py"] = cls.source + MARKING
        cls.files.files["/hooks/cycle/hk.py"] = cls.source + CODED + b"\nimport ext\n\ndef code():\n    return ext.value()[0]\n"
        cls.files.files["/hooks/mark/ext.so"] = extension("v1")
        cls.auth = h.AuthService()
        cls.addClassCleanup(cls.auth.close)
        cls.auth.issued += cls.TOKENS
        cls.token_files = {}
        for token in cls.TOKENS:
            cls.token_files[token] = h.write_temp(cls.tmp, token, token.encode())
        cls.agent = h.hooks_agent(cls.files, "-auth", "-auth_url", cls.auth.url, "-hook_modules_mb", "32")
        cls.addClassCleanup(cls.agent.close)

    def test_two_clients_of_one_stored_hook_never_share_its_globals(self):
        # B's Create names the hook file A's stored, from the same URL: it
        # runs the same bytes, in a module of its own.
        hook = self.files.url + "/hooks/global/hk.py"
        a_token, b_token = self.token_files["tok-a"], self.token_files["tok-b"]
        a = self.create(image_pipeline(self.files.url, "global_a", hook, "globalfold", hook="coded"), a_token)
        b = self.create(image_pipeline(self.files.url, "global_b", hook, "globalfold", hook="coded"), b_token)
        self.assertEqual(self.labels(a, a_token)[0], [1])
        labels, text = self.labels(b, b_token)
        self.assertEqual(labels, [1], "client B's hook saw the frame client A's hook counted in its globals: " + text)
        self.assertEqual(self.labels(a, a_token)[0], [2], "client A's hook lost its own globals")

    def test_hooks_of_two_folders_or_clients_never_share_a_compiled_module(self):
        # D and E (client a) store the same ext.so bytes in two folders; F
        # (client b) uses D's stored files. Each marks ext and counts calls
        # of its copy of the library: each starts afresh.
        url = self.files.url + "/hooks/mark/"
        made = {}
        for name, folder, token in (("d", "markd", "tok-a"), ("e", "marke", "tok-a"), ("f", "markd", "tok-b")):
            made[name] = self.create(image_pipeline(self.files.url, "mark_" + name, url + "hk.py", folder,
                                                    hook="coded", depends=[(url + "ext.so", "ext.so")]),
                                     self.token_files[token])
        self.assertEqual(self.labels(made["d"], self.token_files["tok-a"])[0], [1])
        for name, token, whose in (("e", "tok-a", "another folder's"), ("f", "tok-b", "another client's")):
            labels, text = self.labels(made[name], self.token_files[token])
            self.assertEqual(labels, [1], "the hooks of pipeline %s got the compiled module of %s hooks (10: its "
                                          "mark, and the calls its library counted): %s" % (name, whose, text))
        self.assertEqual(self.labels(made["d"], self.token_files["tok-a"])[0], [12])

    def test_a_clients_copies_of_compiled_modules_are_bounded(self):
        # Client c: Create, image and Unload over one folder, with a new
        # 4 MiB ext.so each time; its share is 8 MiB. The copy past it
        # fails its run with the reason, and holds nothing more.
        rng = random.Random(75)
        v1 = extension("v1")
        token = self.token_files["tok-c"]
        before = memfd_copies(self.agent)
        answered, texts = [], []
        for cycle in range(3):
            url = self.files.url + "/hooks/cycle/%d/ext.so" % cycle
            self.files.files["/hooks/cycle/%d/ext.so" % cycle] = v1 + rng.randbytes(4 * 2**20 - len(v1))
            pipeline = image_pipeline(self.files.url, "cycle", self.files.url + "/hooks/cycle/hk.py", "cyclefold",
                                      hook="coded", depends=[(url, "ext.so")])
            made = self.agent.create(pipeline, token_file=token)
            self.assertEqual(made.code(), "OK", made)
            public_id = made.first["pipeline"]["id"]
            try:
                labels, text = self.labels(public_id, token)
            finally:
                self.assertEqual(self.agent.client("unload", public_id, token_file=token).code(), "OK")
            answered.append(labels == [1])
            texts.append(text)
        self.assertEqual(answered, [True, True, False],
                         "cycles whose new 4 MiB compiled module was loaded (a client's share is 8 MiB): %s" % texts)
        self.assertIn("the compiled module cyclefold/1/v_cyclefold_1/ext.so cannot be loaded: its copy would take 4 "
                      "MiB more, and the compiled modules the hooks of its client have loaded take 8 of the 8 MiB one "
                      "client's hooks may load", texts[2])
        self.assertEqual(memfd_copies(self.agent) - before, 2, "copies of compiled modules the agent holds")
        # Another client's share is its own.
        self.files.files["/hooks/cycle/other/ext.so"] = v1 + rng.randbytes(4 * 2**20 - len(v1))
        other = self.create(image_pipeline(self.files.url, "cycle_other", self.files.url + "/hooks/cycle/hk.py",
                                           "cycleotherfold", hook="coded",
                                           depends=[(self.files.url + "/hooks/cycle/other/ext.so", "ext.so")]),
                            self.token_files["tok-d"])
        labels, text = self.labels(other, self.token_files["tok-d"])
        self.assertEqual(labels, [1], "a client was refused a compiled module for another client's copies: " + text)


if __name__ == "__main__":
    unittest.main()
