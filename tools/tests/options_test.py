"""Every program and script answers its help words with its usage (status
0) and refuses a word it does not know with its usage and a non-zero
status, doing no work: each refusal is checked by what the work would have
left behind (a dump file, a line of output, a connection, a package or
build step)."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ["SORV_BIN"]
FIXTURES = os.environ["SORV_FIXTURES"]
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
CLIENT = os.path.join(ROOT, "agent", "client", "quor_client.py")


def run(argv, cwd=None, env=None, timeout=120):
    r = subprocess.run(argv, cwd=cwd, env=dict(os.environ, **(env or {})), capture_output=True, text=True,
                       timeout=timeout)
    return r.returncode, r.stdout, r.stderr


class Programs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="options-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check(self, argv, usage, helps, refusals, nothing_done, cwd=None):
        """`helps` and `refusals`: lists of word lists added to `argv`;
        `nothing_done(out, err)` fails the test when the refused command line
        did any work."""
        for words in helps:
            with self.subTest(words=words):
                status, out, err = run(argv + words, cwd=cwd)
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith(usage), out)
        for words in refusals:
            with self.subTest(words=words):
                status, out, err = run(argv + words, cwd=cwd)
                self.assertNotEqual(status, 0, out + err)
                self.assertIn(usage, err)
                nothing_done(out, err)

    def test_decode_sample(self):
        clip = os.path.join(FIXTURES, "clip_small.mp4")
        decode = [os.path.join(BIN, "decode_sample")]
        # Each refused line would otherwise decode the clip into dump files.
        work = ["-s", clip, "-d", "-dCPU", "-w", "32", "-h", "32"]

        def nothing_done(out, err):
            self.assertEqual(os.listdir(self.dir), [])
            self.assertNotIn("Task Execute for", out)

        self.check(decode, "Usage: decode_sample -s <stream>",
                   [["-h"], ["--help"], ["--version"], ["-?"], work + ["-h"], work + ["--help"], ["-bogus", "-help"]],
                   [["--bogus"] + work, work + ["--version=no"], work + ["extra"], ["-w", "abc"] + work,
                    work + ["-r", "5x"], work + ["-r"], ["-d", "-dCPU"]],
                   nothing_done, cwd=self.dir)
        self.assertEqual(run(decode + ["-x"] + work, cwd=self.dir)[0], 2)

    def test_dm_probe(self):
        probe = [os.path.join(BIN, "dm_probe")]
        plugin = os.path.join(BIN, "libsorv_dm_cpu.so")

        def nothing_done(out, err):
            self.assertNotIn("device 0", out)

        self.check(probe, "Usage: dm_probe <plug-in file>", [["-h"], ["--help"], ["--version"], [plugin, "-help"]],
                   [["--bogus", plugin], [plugin, "--bogus"], [plugin, "-CPU_USAGE"], []], nothing_done)

    def test_quor_model_check(self):
        check = [os.path.join(BIN, "quor-model-check")]
        # A file it would refuse with a line on standard output, once read.
        empty = os.path.join(self.dir, "empty.onnx")
        open(empty, "w").close()
        self.assertEqual(run(check + [empty])[:2], (2, "the file holds no ONNX graph\n"))
        # A file it cannot open is named.
        missing = os.path.join(self.dir, "missing.onnx")
        self.assertEqual(run(check + [missing])[:2],
                         (2, "cannot open the file %s (No such file or directory)\n" % missing))

        # A folder is named as such (it is no model file), not a crash.
        self.assertEqual(run(check + [self.dir])[:2],
                         (2, "cannot read the file %s (it is a folder, not a model file)\n" % self.dir))

        def nothing_done(out, err):
            self.assertEqual(out, "")

        self.check(check, "Usage: quor-model-check <model file>", [["-h"], ["--help"], ["--version"], [empty, "-h"]],
                   [["--bogus", empty], [empty, "--bogus"], [empty, "0"], [empty, "ten"], [empty, "10", "more"], [],
                    [empty, "-5"], [empty, "99999999999999999999"]],
                   nothing_done)
        # Seconds below 0 are seconds, refused as such, not an option.
        status, out, err = run(check + [empty, "-5"])
        self.assertIn('quor-model-check: the CPU seconds are a whole number above 0, not "-5"', err.splitlines()[0])

    def test_config_check(self):
        check = [os.path.join(BIN, "config_check")]
        good = os.path.join(self.dir, "good.cfg")
        with open(good, "w") as f:
            f.write("[Generic]\ntag=1\n")

        def nothing_done(out, err):
            self.assertNotIn("TEST", out)

        self.check(check, "Usage: config_check <file>", [["-h"], ["--help"], [good, "-h"], ["-?"]],
                   [[], ["--bogus", good], [good, "-x"], ["--"]], nothing_done)
        for words in ([], ["-x", good]):
            with self.subTest(words=words):
                self.assertEqual(run(check + words)[0], 2)

    def test_quor_client(self):
        # An agent's port that counts connections: a refused command line
        # makes none.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        client = [PYTHON, CLIENT, "--target", "127.0.0.1:%d" % listener.getsockname()[1]]

        def nothing_done(out, err):
            listener.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                listener.accept()[0].close()

        self.check(client, "usage: quor_client.py", [["-h"], ["--help"], ["--bogus", "-h"]],
                   [["--version"], ["--version", "agent-status"], ["agent-status", "--bogus"], ["--bogus"], [],
                    ["no-such-command"], ["--timeout", "-1", "agent-status"], ["--timeout", "nan", "agent-status"],
                    ["--timeout", "inf", "agent-status"], ["--timeout", "soon", "agent-status"],
                    ["--stubs", "/nonexistent", "agent-status"], ["--stubs", self.dir, "agent-status"],
                    ["--timeout", "1e10", "agent-status"], ["--timeout", "1e300", "agent-status"],
                    ["image-infer", "a-1", "a.png", "--first-id", "-1"],
                    ["image-infer", "a-1", "a.png", "b.png", "--first-id", str(2 ** 64 - 1)],
                    ["stream-infer", "a-1", "--max-results", "-1"], ["stream-infer", "a-1", "--width", "640"],
                    ["image-infer", "a-1", "a.png", "--height", "480"], ["stream-infer", "a-1", "--width", "0",
                                                                           "--height", "480"],
                    ["restful-infer", "a-1", "--cb-url", "http://127.0.0.1:1", "--width", "-4", "--height", "4"]],
                   nothing_done)
        # A setting that names no stubs is named, and not passed over for
        # stubs found elsewhere.
        for words, env, named in ((["--stubs", "/nonexistent"], {}, "--stubs names no folder: /nonexistent"),
                                  (["--stubs", self.dir], {}, "--stubs names %s, which holds no generated stubs"
                                   % self.dir),
                                  ([], {"QUOR_AGENT_PYTHON": self.dir}, "QUOR_AGENT_PYTHON names %s" % self.dir),
                                  (["--timeout", "-1"], {}, "the deadline is a number of seconds from 0 to "
                                                            "1000000000 (0: none)"),
                                  (["--timeout", "1e10"], {}, "argument --timeout: the deadline is a number of "
                                                              "seconds from 0 to 1000000000")):
            with self.subTest(words=words, env=env):
                status, out, err = run(client + words + ["agent-status"], env=env)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(named, err)
                nothing_done(out, err)
        # A value the client cannot use is a command-line error (status 2)
        # naming the option and its range, before any call.
        for words, named in ((["image-infer", "a-1", "a.png", "--first-id", "-1"],
                              "argument --first-id: a whole number from 0 to 18446744073709551615, not '-1'"),
                             (["stream-infer", "a-1", "--max-results", "-1"],
                              "argument --max-results: a whole number 0 or more, not '-1'"),
                             (["stream-infer", "a-1", "--width", "640"], "--width and --height go together"),
                             (["image-infer", "a-1", "a.png", "b.png", "--first-id", str(2 ** 64 - 1)],
                              "--first-id 18446744073709551615 leaves no id for the last of the 2 images"),
                             (["stream-infer", "a-1", "--height", "0", "--width", "1"],
                              "argument --height: a number of pixels from 1 to 4294967295, not '0'")):
            with self.subTest(words=words):
                status, out, err = run(client + words)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(named, err)
                self.assertNotIn("Traceback", err)
        # Every argument of every subcommand is described in its help.
        status, out, _ = run(client + ["-h"])
        commands = re.findall(r"^    ([a-z-]+) ", out, re.M)
        self.assertEqual(len(commands), 11, out)
        for command in commands:
            status, out, _ = run(client + [command, "-h"])
            lines = out.split("\n")
            for at, line in enumerate(lines):
                # An argument's line: its name, then its help on the same
                # line or indented on the next.
                if re.match(r"^  \S", line) and not re.search(r"\S {2,}\S", line):
                    self.assertTrue(at + 1 < len(lines) and lines[at + 1].startswith(" " * 10),
                                    "%s -h: %r has no help text" % (command, line.strip()))
        # Each subcommand of AgentService is described, and so is --id.
        status, out, _ = run(client + ["-h"])
        for described in ("system-info         AgentService.SystemInfo", "devices-metrics     AgentService.Devices",
                          "agent-status        AgentService.AgentStatus"):
            self.assertIn(described, out)
        status, out, _ = run(client + ["agent-status", "-h"])
        self.assertEqual(status, 0)
        self.assertIn("--id ID     the request's id field", out)
        # The check above sees work: an accepted command line connects.
        calling = subprocess.Popen(client + ["--timeout", "30", "agent-status"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(calling.wait)
        self.addCleanup(calling.kill)
        listener.settimeout(60)
        listener.accept()[0].close()


# The scripts run in a copy of the repository's tools/ (and the launcher's
# option table, which run-main.sh reads), with every program they would run
# first (packages, builds, tests) replaced by one that notes its call.
SHIMMED = ["apt-get", "dpkg-query", "sudo", "cmake", "ninja", "ctest", "nproc", "llvm-profdata-14"]


class Scripts(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="options-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        shutil.copytree(os.path.join(ROOT, "tools"), os.path.join(self.root, "tools"),
                        ignore=shutil.ignore_patterns("tests", "fixtures"))
        shutil.copytree(os.path.join(ROOT, "bench", "tuning"), os.path.join(self.root, "bench", "tuning"))
        os.makedirs(os.path.join(self.root, "pipeline", "config"))
        shutil.copy(os.path.join(ROOT, "pipeline", "config", "CmdOptions.cpp"),
                    os.path.join(self.root, "pipeline", "config"))
        self.shims = tempfile.mkdtemp(prefix="options-test-shims-")
        self.addCleanup(shutil.rmtree, self.shims, True)
        self.calls = os.path.join(self.shims, "calls")
        for name in SHIMMED:
            path = os.path.join(self.shims, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho %s \"$@\" >> %s\nexit 1\n" % (name, self.calls))
            os.chmod(path, 0o755)
        self.before = sorted(os.listdir(self.root))

    def script(self, name, words, env=None):
        path = os.path.join(self.root, name if "/" in name else os.path.join("tools", name))
        return run(["bash", path] + words, cwd=self.root,
                   env=dict({"PATH": self.shims + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "SORV_BUILD": "",
                             "SORV_CONFIG": "", "SORV_BENCH_NO_BUILD": ""}, **(env or {})))

    def case(self, **names):
        """A subtest that starts clean: no calls noted and nothing made by
        the cases before it (one that failed left them), so that each
        reports its own fault only."""
        if os.path.exists(self.calls):
            os.remove(self.calls)
        for name in set(os.listdir(self.root)) - set(self.before):
            path = os.path.join(self.root, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        return self.subTest(**names)

    def nothing_done(self):
        self.assertFalse(os.path.exists(self.calls), open(self.calls).read() if os.path.exists(self.calls) else "")
        self.assertEqual(sorted(os.listdir(self.root)), self.before)

    def calls_begin_with(self, first, why):
        self.assertTrue(os.path.exists(self.calls), why + ": no call was noted")
        with open(self.calls) as f:
            self.assertTrue(f.read().startswith(first + " "), why)

    def test_scripts(self):
        cases = {
            # script: (its usage line, words it refuses)
            "run-tests.sh": (["--version"], ["-j", "4"], ["build-x", "build-y"], ["--", "build-x"]),
            "run-main.sh": (["-desnity", "2"], ["-density"], ["-density", "2", "-r"], ["build"], ["--bogus"]),
            "agent-demo.sh": (["--version"], ["now"], ["-v"]),
            "coverage.sh": (["--version"], ["build-x", "four"], ["build-x", "4", "more"], ["-j"]),
            "build-bench.sh": (["--version"], ["all"]),
            # Every word is checked: a second regex is not dropped.
            "run-bench.sh": (["--version"], ["-x"], ["BM_Routine", "BM_Update"], ["BM_Routine", "-x"],
                             ["--program"]),
            "install-deps.sh": (["--version"], ["all"]),
            "damage-sweep.sh": (["--version"], ["build-x", "zero"], ["build-x", "0"], ["build-x", "2", "h264", "more"]),
            # Sourced by the others; run, it answers as they do.
            "script-words.sh": ([], ["now"], ["--version"]),
            # The benchmark of the tuning samples, beside the others.
            "bench/tuning/tuning_bench.sh": (["--version"], ["pso", "fast"], ["-x"], ["PSO"]),
        }
        for script, refusals in cases.items():
            usage = "Usage: %s" % (script if "/" in script else "tools/" + script)
            # A help word anywhere is the usage, whatever else is given.
            for words in (["-h"], ["--help"], ["x", "-h"], ["BM_Routine", "--help"]):
                with self.case(script=script, words=words):
                    status, out, err = self.script(script, words)
                    self.assertEqual(status, 0, err)
                    self.assertTrue(out.startswith(usage), out)
                    self.nothing_done()
            for words in refusals:
                with self.case(script=script, words=words):
                    status, out, err = self.script(script, list(words))
                    self.assertEqual(status, 2, out + err)
                    self.assertIn(usage, err)
                    self.nothing_done()
        # The launcher answers a help or version word wherever it stands, and
        # so does run-main.sh, which passes the launcher its words.
        for words in (["--version"], ["-density", "2", "-help"]):
            with self.case(script="run-main.sh", words=words):
                status, out, err = self.script("run-main.sh", words)
                self.assertEqual((status, out.startswith("Usage: tools/run-main.sh")), (0, True), err)
                self.nothing_done()
        # A setting that names a missing file or folder is refused first,
        # by its name; the folder it names is not made.
        missing = os.path.join(self.root, "build-typo")
        for script, env, named in (
                ("run-main.sh", {"SORV_CONFIG": "nonexist.cfg"}, "SORV_CONFIG names no file: nonexist.cfg"),
                ("run-main.sh", {"SORV_CONFIG": self.root}, "SORV_CONFIG names a folder"),
                ("run-main.sh", {"SORV_BUILD": os.path.join(self.root, "tools", "run-main.sh")},
                 "SORV_BUILD names"),
                ("run-main.sh", {"SORV_BUILD": missing}, "SORV_BUILD names no folder: " + missing),
                ("agent-demo.sh", {"SORV_BUILD": "/nonexistent"}, "SORV_BUILD names no folder: /nonexistent"),
                ("agent-demo.sh", {"SORV_BUILD": self.shims}, "holds no bin/quor-agent")):
            with self.case(script=script, env=env):
                status, out, err = self.script(script, [], env)
                self.assertEqual(status, 2, out + err)
                self.assertTrue(err.startswith(script[:-3] + ": "), err)
                self.assertIn(named, err.splitlines()[0])
                self.assertIn("Usage: tools/%s" % script, err)
                self.assertFalse(os.path.exists("/nonexistent"))
                self.assertFalse(os.path.exists(missing))
                self.nothing_done()
        # The checks above see work: a sample configuration the build makes
        # may be named before the first build, a build folder that is there
        # may be named, and accepted words go on to the packages (or the
        # benchmark build).
        with self.case(script="run-main.sh", env="SORV_CONFIG"):
            self.script("run-main.sh", [], {"SORV_CONFIG": "build-main/samples/configs/tune_pso.cfg"})
            self.calls_begin_with("dpkg-query", "run-main.sh with a sample SORV_CONFIG")
        with self.case(script="run-main.sh", env="SORV_BUILD"):
            self.script("run-main.sh", [], {"SORV_BUILD": self.shims})
            self.calls_begin_with("dpkg-query", "run-main.sh with a SORV_BUILD that is there")
        for script, words, first in (("run-tests.sh", ["build-x"], "dpkg-query"),
                                     ("run-main.sh", ["-density", "2", "-r", "-t", "4"], "dpkg-query"),
                                     ("bench/tuning/tuning_bench.sh", ["pso", "de"], "dpkg-query")):
            with self.case(script=script, words=words):
                self.script(script, words)
                self.calls_begin_with(first, script)


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
