"""The walk-through of docs/agent.md, run as printed: its shell block, taken
from the document when the test runs, runs as the script the document says
it is, in the root of a copy of the repository's layout whose build-main/
stands for this build tree (the demo it starts with uses that tree as it
is: SORV_BUILD=build-main), with the environment of a fresh login. It runs
in network, mount and process namespaces of its own: the ports 8080 and
8090 and the folder /tmp/quor-walk it names are its own, and nothing it
starts outlives it."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

MANUAL = os.path.join(h.REPO, "docs", "agent.md")
TIME_LIMIT = 600  # seconds the whole walk may take
DEMO = "bash tools/agent-demo.sh"


def walk_through():
    """The first ```sh block after the walk-through's heading."""
    with open(MANUAL) as f:
        lines = f.read().split("\n")
    start = lines.index("## A walk-through by hand")
    begin = lines.index("```sh", start) + 1
    return "\n".join(lines[begin:lines.index("```", begin)]) + "\n"


def namespaces_refused():
    """Why the walk cannot have namespaces of its own here, or None. A
    chroot refuses them: its root is no mount point, so it cannot be made
    private (and its /dev may lack what the namespaces need)."""
    probe = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
                            "--mount-proc", "true"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return None if probe.returncode == 0 else probe.stdout.strip() or "status %d" % probe.returncode


class WalkThroughTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The walk's fixed ports and folder are the host's unless it runs in
        # namespaces of its own: without them it is not run at all.
        why = namespaces_refused()
        if why is not None:
            raise unittest.SkipTest("this machine gives the walk no namespaces of its own (%s)" % why)

    def setUp(self):
        # Bound over /tmp in the walk's namespace: its /tmp/repo is the
        # layout, its /tmp/quor-walk is made here. The layout's folders are
        # bind mounts of this tree's, made before /tmp is covered, so the walk
        # finds them wherever the checkout lies (under /tmp too).
        self.root = tempfile.mkdtemp(prefix="quor-walk-test-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        repo = os.path.join(self.root, "repo")
        build = os.path.join(repo, "build-main")
        self.binds = [(os.path.join(h.REPO, name), os.path.join(repo, name))
                      for name in ("agent", "samples", "tools")]
        self.binds.append((h.REPO, os.path.join(self.root, "source")))
        self.binds += [(os.path.dirname(h.AGENT_BIN), os.path.join(build, "bin")),
                       (h.FIXTURES, os.path.join(build, "fixtures")),
                       (h.STUBS, os.path.join(build, "agent", "python"))]
        for _, inside in self.binds:
            os.makedirs(inside)
        self.repo = repo

    def walk(self, script):
        """Runs `script` as walk.sh in the layout's root: (status, output)."""
        with open(os.path.join(self.repo, "walk.sh"), "w") as f:
            f.write(script)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": os.environ.get("HOME", "/root"), "SORV_BUILD": "build-main"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                # A file the options name in this tree is read through its
                # bind mount.
                env[name] = os.environ[name].replace(os.path.join(h.REPO, ""), "/tmp/source/")
        inside = ('root=$1; shift; ip link set lo up'
                  ' && while [ $# -gt 0 ]; do mount --bind "$1" "$2" || exit 1; shift 2; done'
                  ' && mount --rbind "$root" /tmp && cd /tmp/repo && bash walk.sh')
        pairs = [path for pair in self.binds for path in pair]
        p = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--pid", "--fork",
                            "--mount-proc", "/bin/bash", "-c", inside, "walk", self.root] + pairs,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                           timeout=TIME_LIMIT)
        return p.returncode, p.stdout

    def logs(self):
        """The tails of the logs the walk's agents wrote, for a failure."""
        text = ""
        for folder, _, names in os.walk(self.root):
            for name in names:
                if name == "agent.log":
                    with open(os.path.join(folder, name), errors="replace") as f:
                        text += "\n== " + os.path.join(folder, name) + "\n" + f.read()[-4000:]
        return text

    def test_the_walk_through_runs_as_printed(self):
        status, out = self.walk(walk_through())
        self.assertEqual(status, 0, out[-6000:] + self.logs())
        demo_end = out.index("agent-demo: done\n") + len("agent-demo: done\n")
        lines = out[demo_end:].splitlines()
        answers = []
        for line in lines[:-1]:
            try:
                answers.append(json.loads(line))
            except ValueError:
                self.fail("the walk through printed a line that is not an answer: %r\n%s" % (line, out[demo_end:]))
        self.assertEqual(lines[-1], "quor-agent exited with status 0")
        # agent-status; the stream's last result and its end; the unload;
        # pipeline-infer's last result and its end; the benchmark's last
        # record; one answer per image; the unload.
        self.assertEqual(len(answers), 10, out[demo_end:])
        self.assertEqual(answers[0]["info"]["state"], "AGENT_READY", answers[0])
        for last, end in (answers[1:3], answers[4:6]):
            meta = json.loads(last["infer_results"][0]["meta_data"])
            self.assertEqual(meta["id"], h.CLIP_FRAMES - 1, last)
            self.assertTrue(meta["detections"], last)
            self.assertEqual(end.get("infer_state"), "STREAM_EOS", end)
        record = answers[6]
        self.assertEqual(record.get("status", {}).get("code", "OK"), "OK", record)
        stages = [stage["name"] for stage in record["latency"][0]["latency"]]
        self.assertTrue(any(name.startswith("Inference_0_") for name in stages), record)
        for unload in (answers[3], answers[9]):
            self.assertEqual(unload["pipeline"]["state"], "PIPELINE_DESTROY", unload)
        for image in answers[7:9]:
            self.assertEqual(image.get("status", {}).get("code", "OK"), "OK", image)
            self.assertTrue(json.loads(image["infer_results"][0]["meta_data"])["detections"], image)
        storage = os.path.join(self.root, "quor-walk", "storage")
        for graph in ("sample", "sample_image"):
            self.assertTrue([n for n in os.listdir(os.path.join(storage, graph, "1")) if n.endswith(".cfg")], graph)
        self.assertEqual([d for d, _, _ in os.walk(storage) if os.path.basename(d) == "__pycache__"], [])

    def test_it_stops_at_the_first_step_that_fails(self):
        # The image request names a model the file server does not have: the
        # agent refuses it. The demo is left out; the rest is as printed.
        script = walk_through()
        self.assertIn(DEMO + "\n", script)
        script = script.replace(DEMO + "\n", "")
        configs = os.path.join(self.repo, "samples", "configs")
        samples = os.path.join(self.repo, "samples")
        self.binds = [pair for pair in self.binds if pair[1] != samples]
        os.rmdir(samples)
        shutil.copytree(os.path.join(h.REPO, "samples", "configs"), configs)
        with open(os.path.join(configs, "agent_image.json")) as f:
            request = f.read()
        with open(os.path.join(configs, "agent_image.json"), "w") as f:
            f.write(request.replace("/tiny_detect.onnx", "/missing.onnx"))
        status, out = self.walk(script)
        self.assertNotEqual(status, 0, out[-6000:])
        self.assertIn('"code": "INVALID_REQ"', out)
        self.assertIn("STREAM_EOS", out)  # the steps before it ran
        self.assertNotIn("quor-agent exited with status", out)


class SampleRequestTest(unittest.TestCase):
    def test_the_sample_requests_the_manual_names_ship(self):
        # Every request file the manual names is in the repository and reads
        # as the message its subcommand sends (the walk-through runs them).
        with open(MANUAL) as f:
            manual = f.read()
        named = set(re.findall(r"samples/configs/(agent_\w+\.json)", manual))
        named |= {"agent_" + n for n in re.findall(r"`agent_(\w+\.json)`", manual)}
        messages = {"agent_stream.json": "PipelineCreateReq", "agent_image.json": "PipelineCreateReq",
                    "agent_infer.json": "PipelineInferenceReq", "agent_bench.json": "BenchmarkReq",
                    "agent_labelled.json": "PipelineCreateReq"}
        self.assertEqual(named, set(messages))
        sys.path.insert(0, h.STUBS)
        from google.protobuf import json_format
        import quor_agent_pb2 as pb
        for name, message in messages.items():
            with self.subTest(name), open(os.path.join(h.REPO, "samples", "configs", name)) as f:
                json_format.Parse(f.read(), getattr(pb, message)())
        self.assertIn("benchmark - < samples/configs/agent_bench.json", walk_through())
        self.assertIn("pipeline-infer samples/configs/agent_infer.json", walk_through())


if __name__ == "__main__":
    unittest.main()
