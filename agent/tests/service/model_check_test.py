"""The model check is shared out among clients: a call whose caller has gone
stops waiting for a check and gives back its long-call thread, one client
cannot take more than its share of the checks, and a model refused once is
refused again at once by its content. Several clients (tokens, with -auth)
call the real agent at once through the generated stubs; a model that is
slow to check is a deep stack of convolutions on a large picture."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "tools", "fixtures"))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import make_tiny_detect  # noqa: E402
import numpy as np  # noqa: E402
import onnx  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

CHECK_S = 12  # -model_check_s: far longer than the short deadlines below
# The long calls one client may hold at once: every client here calls from
# 127.0.0.1, so all of them share it.
CLIENT_LONG_CALLS = 56
TOKENS = ["tok-attacker", "tok-victim", "tok-other"]


def slow_model(seed):
    """A valid ONNX model (2.8 MB) whose run on zeros takes minutes: the
    check of its content always runs into its time limit."""
    rng = np.random.RandomState(seed)
    inits, nodes, last, _ = make_tiny_detect.conv_layers(rng, [(3, 16, 1)] + [(16, 16, 1)] * 299)
    graph = helper.make_graph(nodes, "slow", [helper.make_tensor_value_info("data", TensorProto.FLOAT,
                                                                            [1, 3, 1024, 1024])],
                              [helper.make_tensor_value_info(last, TensorProto.FLOAT, [1, 16, 1024, 1024])],
                              initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    return model.SerializeToString()


def tiny_model(size):
    """The detection model for pictures of `size`: each size another content."""
    with tempfile.TemporaryDirectory(prefix="modelcheck") as folder:
        path = os.path.join(folder, "m.onnx")
        make_tiny_detect.main(path, size)
        with open(path, "rb") as f:
            return f.read()


def checker_pids(agent):
    """The process ids of the agent's quor-model-check children, from /proc."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name.startswith("quor-model-chec") and int(rest[1]) == agent.proc.pid:
            pids.append(int(pid))
    return pids


def checks_running(agent):
    return len(checker_pids(agent))


def create(files_url, channel, token, model, name, timeout, stored=None):
    """A Create (with `token`, if any) of the sample pipeline `name` whose
    model is /models/<model>.onnx, stored as `stored` (by default `model`):
    (gRPC code name, reply status code name, message) and the seconds it
    took."""
    pipeline = h.sample_pipeline(files_url, name=name)
    for section in pipeline["graph"]["sections"]:
        for element in section.get("file_elements", []):
            if element["key"] in ("model", "weight"):
                element["file"] = h.file_object(files_url + "/models/%s.onnx" % model, stored or model,
                                                (stored or model) + ".onnx")
    request = json_format.ParseDict({"pipeline": pipeline}, pb.PipelineCreateReq())
    stub = rpc.PipelineServiceStub(channel)
    start = time.monotonic()
    try:
        reply = stub.Create(request, timeout=timeout, metadata=[(h.SESSION_HEADER, token)] if token else None)
        answer = ("OK", pb.ResStatus.Code.Name(reply.status.code), reply.status.message)
    except grpc.RpcError as err:
        answer = (err.code().name, None, err.details())
    return answer, time.monotonic() - start


class ModelCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        for name, data in [("slow1", slow_model(1)), ("slow2", slow_model(2)), ("slow3", slow_model(3)),
                           ("tiny48", tiny_model(48))]:
            cls.files.files["/models/%s.onnx" % name] = data
        cls.auth = h.AuthService()
        cls.auth.issued += TOKENS
        try:
            cls.agent = h.hooks_agent(cls.files, "-auth", "-auth_url", cls.auth.url, "-model_check_s", str(CHECK_S))
        except BaseException:
            cls.auth.close()
            cls.files.close()
            raise
        cls.channel = grpc.insecure_channel(cls.agent.target)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.agent.close()
        cls.auth.close()
        cls.files.close()

    def create(self, token, model, name, timeout, channel=None, stored=None):
        return create(self.files.url, channel or self.channel, token, model, name, timeout, stored)

    def test_callers_gone_give_back_their_threads_and_a_refused_model_is_refused_at_once(self):
        # The victim's pipeline model is known to pass before the attack.
        answer, _ = self.create(TOKENS[1], "tiny_detect", "victim_warm", 120)
        self.assertEqual(answer[:2], ("OK", "OK"), answer)
        # The attacker holds all the long calls of its address but a few with
        # silent ImageInfer calls, and the rest with Creates of a slow model
        # that give up.
        creates = 4
        release = threading.Event()
        idle_ended = []
        channels = [grpc.insecure_channel(self.agent.target) for _ in range(4)]

        def silent_call(channel):
            code, _ = h.silent_image_call(channel, release, 300, metadata=[(h.SESSION_HEADER, TOKENS[0])])
            if code != grpc.StatusCode.OK:
                idle_ended.append(code.name)

        silent = [threading.Thread(target=silent_call, args=(channels[i % 4],)) for i in range(CLIENT_LONG_CALLS - creates)]
        gone = []
        attack = [threading.Thread(target=lambda i=i: gone.append(
            self.create(TOKENS[0], "slow1", "slow_%d" % i, 3, channels[i % 4], "slow1_%d" % i)[0]))
            for i in range(creates)]
        try:
            for t in silent:
                t.start()
            for t in attack:
                t.start()
            for t in attack:
                t.join(120)
            self.assertEqual([a[0] for a in gone], ["DEADLINE_EXCEEDED"] * creates, gone)
            self.assertEqual(idle_ended, [])
            # Their callers have gone: their long calls serve another client
            # (of the same address).
            deadline = time.monotonic() + 5
            while True:
                answer, _ = self.create(TOKENS[1], "tiny_detect", "victim", 60)
                if answer[0] != "RESOURCE_EXHAUSTED" or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(answer[:2], ("OK", "OK"), answer)
        finally:
            release.set()
            for t in silent:
                t.join(120)
            for c in channels:
                c.close()
        # The check the gone callers left runs to its end; a caller that
        # waits for it hears its reason ...
        answer, _ = self.create(TOKENS[0], "slow1", "slow_wait", 120, stored="slow1_wait")
        self.assertEqual(answer[1], "INVALID_REQ", answer)
        self.assertIn("the model check took longer than %d s (-model_check_s)" % CHECK_S, answer[2])
        # ... and a repeat, under another name, is refused at once with it.
        answer, _ = self.create(TOKENS[2], "slow1", "slow_again", CHECK_S / 2, stored="slow1_again")
        self.assertEqual(answer[1], "INVALID_REQ", answer)
        self.assertIn("the model check took longer than %d s (-model_check_s)" % CHECK_S, answer[2])
        self.assertIn("has the content of a model refused before", answer[2])

    def test_one_client_has_at_most_its_share_of_the_checks(self):
        results = {}

        def attacker(model):
            results[model] = self.create(TOKENS[0], model, model, 120)[0]

        threads = [threading.Thread(target=attacker, args=(m,)) for m in ("slow2", "slow3")]
        for t in threads:
            t.start()
        share = "this client already has 1 model check(s) waiting or running, the most one client may have"
        # Both of the attacker's checks run, or one is refused while the
        # other runs.
        def settled():
            running = checks_running(self.agent)
            return running >= 2 or running == 1 and any(share in r[2] for r in list(results.values()))

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not settled():
            time.sleep(0.05)
        attackers = set(checker_pids(self.agent))
        # The attacker's second check is refused at once; a model of another
        # client is checked meanwhile, by the check the attacker cannot
        # take: its checker runs beside the attacker's. (How long the
        # victim's Create takes is the machine's affair.)
        victim = []
        call = threading.Thread(target=lambda: victim.append(self.create(TOKENS[1], "tiny48", "victim48", 120)[0]))
        call.start()
        beside = False
        while call.is_alive():
            running = set(checker_pids(self.agent))
            beside = beside or bool(running & attackers and running - attackers)
            time.sleep(0.02)
        call.join()
        for t in threads:
            t.join(120)
        self.assertEqual(len(attackers), 1, (attackers, results))
        self.assertEqual(victim[0][:2], ("OK", "OK"), victim)
        self.assertTrue(beside, "the other client's model check did not run beside the attacker's one: it waited "
                        "for it, or the attacker held both checks")
        self.assertEqual([r[1] for r in results.values()], ["INVALID_REQ"] * 2, results)
        shared = [r for r in results.values() if share in r[2]]
        timed = [r for r in results.values() if "the model check took longer than" in r[2]]
        self.assertEqual((len(shared), len(timed)), (1, 1), results)


class BusyHostTest(unittest.TestCase):
    """A check the wall clock cuts short before it has had its CPU time
    (its host gave it none: here its process is stopped) tells nothing of
    its model: the model is refused that once, saying so, and its next
    check is made."""

    def test_a_check_a_busy_host_cut_short_is_not_remembered(self):
        with h.model_server() as files:
            files.files["/models/tiny40.onnx"] = tiny_model(40)
            with h.hooks_agent(files, "-model_check_s", "5") as agent, grpc.insecure_channel(agent.target) as channel:
                stopped = []

                def stop_the_checker():
                    deadline = time.monotonic() + 120
                    while not stopped and time.monotonic() < deadline:
                        for pid in checker_pids(agent):
                            os.kill(pid, signal.SIGSTOP)
                            stopped.append(pid)
                        time.sleep(0.01)

                stopper = threading.Thread(target=stop_the_checker)
                stopper.start()
                answer, _ = create(files.url, channel, None, "tiny40", "busy", 120)
                stopper.join()
                self.assertEqual(len(stopped), 1, answer)
                self.assertEqual(answer[1], "INVALID_REQ", answer)
                self.assertIn("the model check did not end within 20 s of wall-clock time, having had 0.", answer[2])
                self.assertIn("of its 5 s of CPU time: the agent's host is too busy now; try again later", answer[2])
                # The same content, checked again, passes.
                answer, _ = create(files.url, channel, None, "tiny40", "busy_again", 120, stored="tiny40_again")
                self.assertEqual(answer[:2], ("OK", "OK"), answer)


class StopTest(unittest.TestCase):
    def test_an_agent_that_stops_ends_the_check_that_runs(self):
        with h.model_server() as files:
            files.files["/models/slow1.onnx"] = slow_model(1)
            with h.hooks_agent(files, "-model_check_s", str(CHECK_S)) as agent:
                with grpc.insecure_channel(agent.target) as channel:
                    answers = []
                    call = threading.Thread(target=lambda: answers.append(
                        create(files.url, channel, None, "slow1", "slow1", 300)[0]))
                    call.start()
                    deadline = time.monotonic() + 60
                    while not checker_pids(agent) and call.is_alive() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    checkers = checker_pids(agent)
                    self.assertEqual(len(checkers), 1, answers)
                    agent.expect_exit = True
                    agent.proc.send_signal(signal.SIGINT)
                    self.assertEqual(agent.proc.wait(timeout=h.STOP_TIMEOUT), 0)
                    call.join(60)
                # The checker was killed and reaped, not left running on.
                self.assertFalse(os.path.exists("/proc/%d" % checkers[0]))
                self.assertNotEqual(answers[0][0], "OK", answers)


class CheckerProgramTest(unittest.TestCase):
    """quor-model-check run by hand."""

    CHECKER = os.path.join(os.path.dirname(h.AGENT_BIN), "quor-model-check")

    def run_checker(self, *args):
        return subprocess.run([self.CHECKER, *args], capture_output=True, text=True, timeout=300)

    def test_h_prints_the_usage_and_exits_0(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag=flag):
                r = self.run_checker(flag)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Usage: quor-model-check <model file> [<CPU seconds>]\n"),
                                r.stdout)
                self.assertIn("Exit status: 0 the model loads and runs; 2 it is refused", r.stdout)

    def test_a_model_passes_and_a_file_that_is_none_is_refused_with_one_line(self):
        with tempfile.TemporaryDirectory(prefix="modelcheck") as folder:
            text = h.write_temp(folder, "text.onnx", b"this is no model\n")
            r = self.run_checker(os.path.join(h.FIXTURES, "tiny_detect.onnx"))
            self.assertEqual(r.returncode, 0, r)
            r = self.run_checker(text)
            self.assertEqual(r.returncode, 2, r)
            self.assertEqual(len(r.stdout.splitlines()), 1, r.stdout)


    def test_a_check_that_runs_into_its_cpu_time_ends_by_sigxcpu(self):
        # Its soft limit is the seconds given and its hard limit one more,
        # so the kernel ends it with SIGXCPU (which only that limit sends,
        # and which the agent takes for a model that takes too long), not
        # SIGKILL.
        with tempfile.TemporaryDirectory(prefix="modelcheck") as folder:
            slow = h.write_temp(folder, "slow.onnx", slow_model(4))
            r = self.run_checker(slow, "1")
        self.assertEqual(r.returncode, -signal.SIGXCPU, "a check past its 1 s of CPU time ended with status %d, "
                         "not by SIGXCPU: %s" % (r.returncode, r.stderr[-2000:]))


class PeerShareTest(unittest.TestCase):
    """Without -auth a client is known by its address: every connection
    from one host shares that host's check."""

    def test_connections_from_one_host_share_its_check(self):
        with h.model_server() as files:
            files.files["/models/slow2.onnx"] = slow_model(2)
            files.files["/models/slow3.onnx"] = slow_model(3)
            with h.hooks_agent(files, "-model_check_s", str(CHECK_S)) as agent:
                # Channels of their own connection each (gRPC would share one).
                channels = [grpc.insecure_channel(agent.target, options=[("grpc.use_local_subchannel_pool", 1)])
                            for _ in range(2)]
                try:
                    first = {}
                    t = threading.Thread(target=lambda: first.update(
                        answer=create(files.url, channels[0], None, "slow2", "slow2", 120)[0]))
                    t.start()
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and checks_running(agent) < 1 and t.is_alive():
                        time.sleep(0.1)
                    self.assertEqual(checks_running(agent), 1, first)
                    answer, took = create(files.url, channels[1], None, "slow3", "slow3", 60)
                    t.join(120)
                finally:
                    for c in channels:
                        c.close()
        self.assertEqual(answer[1], "INVALID_REQ", answer)
        self.assertIn("this client already has 1 model check(s) waiting or running", answer[2])
        self.assertLess(took, CHECK_S, "the second connection's Create waited for the first's check")
        self.assertIn("the model check took longer than", first["answer"][2])


if __name__ == "__main__":
    unittest.main()
