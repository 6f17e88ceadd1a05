"""The shipped command-line client as a user meets it: a file it cannot
read or write ends the run with one line naming the file and the problem
(no traceback) and exit status 3, before any call; a subcommand takes its
options and arguments in any order; a call past its deadline says which
option sets it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402


class ClientFileTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorclient")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_client(self, *args, stdin=None):
        # Nothing listens on the target: a run that got as far as a call
        # would fail there with status 2 instead.
        port = h.free_port()
        cmd = [h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", "127.0.0.1:%d" % port, "--timeout", "5"]
        return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=120, input=stdin)

    def test_a_file_it_cannot_read_or_write_ends_the_run_in_one_line(self):
        t = self.tmp
        bad_json = h.write_temp(t, "bad.json", b'{"pipeline": ')
        wrong_field = h.write_temp(t, "wrong.json", json.dumps({"no_such_field": 1}).encode())
        not_an_image = h.write_temp(t, "notes.txt", b"plain text")
        missing = os.path.join(t, "missing")
        cases = (
            ("missing image", ["image-infer", "a-1", missing + ".png"], missing + ".png",
             "No such file or directory"),
            ("image is a folder", ["image-infer", "a-1", t], t, "Is a directory"),
            ("image of unknown format", ["restful-infer", "a-1", "--cb-url", "http://127.0.0.1:1", not_an_image],
             not_an_image, "give --format"),
            ("missing request", ["create", missing + ".json"], missing + ".json", "No such file or directory"),
            ("malformed request", ["create", bad_json], bad_json, "not a PipelineCreateReq in JSON"),
            ("request with an unknown field", ["benchmark", wrong_field], wrong_field, "not a BenchmarkReq in JSON"),
            ("malformed request on stdin", ["pipeline-infer", "-"], "standard input",
             "not a PipelineInferenceReq in JSON"),
            ("token file in a missing folder", ["--token-file", os.path.join(missing, "token"), "pipeline-status",
                                                "a-1"], os.path.join(missing, "token"),
             "its folder %s does not exist" % missing),
            ("token file is a folder", ["--token-file", t, "pipeline-status", "a-1"], t, "is a folder"),
        )
        for name, args, path, problem in cases:
            with self.subTest(name):
                p = self.run_client(*args, stdin="{")
                self.assertEqual(p.returncode, 3, p)
                self.assertEqual(p.stdout, "", p)
                lines = p.stderr.splitlines()
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertTrue(lines[0].startswith("quor_client: %s: " % path), lines[0])
                self.assertIn(problem, lines[0])


class ClientOrderTest(unittest.TestCase):
    def test_options_and_images_in_any_order(self):
        tmp = tempfile.mkdtemp(prefix="quorclient")
        self.addCleanup(shutil.rmtree, tmp, True)
        png = h.write_temp(tmp, "a.png", h.png(64, 48))
        with h.model_server() as files, h.HttpServer() as receiver, h.hooks_agent(files) as agent:
            r = agent.create(h.sample_pipeline(files.url, name="order", image=True))
            self.assertEqual(r.code(), "OK", r)
            public_id = r.first["pipeline"]["id"]
            internal = public_id.split("-", 1)[1]
            for n, args in enumerate((["restful-infer", public_id, "--cb-url", receiver.url, png],
                                      ["restful-infer", "--first-id", "1", public_id, png, "--cb-url", receiver.url])):
                with self.subTest(args=args):
                    r = agent.client(*args)
                    self.assertEqual((r.rc, r.code()), (0, "OK"), r)
                    self.assertTrue(receiver.wait_for(n + 1, "POST", "/metadata/" + internal))
            agent.client("unload", public_id)
            r = agent.create(h.sample_pipeline(files.url, name="order_grpc", image=True))
            public_id = r.first["pipeline"]["id"]
            r = agent.client("image-infer", "--width", "64", public_id, png, "--height", "48", call_timeout=120)
            self.assertEqual((r.rc, len(r.results())), (0, 1), r)
            agent.client("unload", public_id)


class ClientDeadlineTest(unittest.TestCase):
    def test_a_call_past_its_deadline_names_the_option_that_sets_it(self):
        # A server that accepts and never answers.
        done = threading.Event()
        server = h.TcpServer(lambda conn: done.wait(60))
        self.addCleanup(server.close)
        self.addCleanup(done.set)
        p = subprocess.run([h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", "127.0.0.1:%d" % server.port,
                            "--timeout", "1", "agent-status"], capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 2, p)
        self.assertIn('"grpc_status": "DEADLINE_EXCEEDED"', p.stdout)
        self.assertIn("--timeout", p.stderr, "the deadline's failure does not name --timeout")
        self.assertIn("--timeout 0 for none", p.stderr)


class ClientPipeTest(unittest.TestCase):
    def test_a_reader_that_stops_reading_ends_the_call_without_a_traceback(self):
        # As stream-infer ID | head -3: the reader takes three lines and
        # goes, while the stream has many more to give.
        with h.model_server() as files, h.hooks_agent(files) as agent:
            r = agent.create(h.sample_pipeline(files.url, name="piped", loops=50))
            self.assertEqual(r.code(), "OK", r)
            public_id = r.first["pipeline"]["id"]
            client = subprocess.Popen([h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", agent.target,
                                       "stream-infer", public_id], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                for _ in range(3):
                    self.assertIn(b"infer_results", client.stdout.readline())
                client.stdout.close()
                err = client.stderr.read().decode()
                self.assertEqual(client.wait(timeout=120), 141, err)
                self.assertEqual(err, "")
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            # The call has ended: the pipeline unloads at once.
            r = agent.client("unload", public_id)
            self.assertEqual((r.rc, r.code()), (0, "OK"), r)


if __name__ == "__main__":
    unittest.main()
