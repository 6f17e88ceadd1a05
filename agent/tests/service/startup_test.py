"""quor-agent start-up: usage text, command-line check, exit status, the
listening line, the log name and the crash report file."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import agent_harness as h
from agent_harness import AGENT_BIN, Agent, free_port, run_agent

USAGE = (
    "\n"
    "QUOR agent grpc service [OPTION]\n"
    "Options: \n"
    "    -h                          Print a usage message.\n"
    '    -gh "<host>"              grpc service host, default 0.0.0.0\n'
    '    -gp "<port>"              grpc service port, default 8080\n'
    '    -s  "<E5 storage>"        File storage system.\n'
    '    -id "<Agent id>"          agent id.\n'
    '    -sc "<Service center>"    Agent service center.\n'
    '    -ec "<ethernet card>"     Ethernet card.\n'
    '    -ht "<heartbeat time ms>" heartbeat time.\n'
    '    -auth "<auth enable or not>" authentication or not.\n'
    '    -auth_url "<auth service url>" authentication service url.\n'
    '    -py_origins "<url prefixes>" Comma-separated http:// URL prefixes that Python files of pipelines may '
    'be downloaded from, as http://<host>:<port>/; empty: pipelines with Python files are refused.\n'
    '    -download_max_mb "<MiB>"     Largest file (model, weights, Python) a pipeline may download, in MiB '
    '(1 to 65536); larger ones are refused. Default 1024.\n'
    '    -storage_max_mb "<MiB>"      Bound on the bytes of all files in storage, in MiB (1 or more); a Create '
    'that would pass it is refused. Default 10240.\n'
    '    -storage_max_entries "<count>" Bound on the files and folders in storage (1 or more); a Create that would '
    'pass it, or its client\'s quarter of it, is refused. Default 100000.\n'
    '    -idle_ms "<milliseconds>"    An ImageInfer call that waits this many milliseconds for its client (no '
    'request the pipeline takes, no answer taken, none of its images in the pipeline) is ended (1 or more). '
    'Default 60000.\n'
    '    -max_pipelines "<count>"     Most pipelines the agent holds at once. Default 32.\n'
    '    -max_density "<streams>"     Most streams ([System] density) of one pipeline. Default 64.\n'
    '    -max_pipeline_threads "<count>" Most threads of one pipeline: its streams times the threads of its '
    'stages, plus its CPU inference threads. Default 512.\n'
    '    -max_threads "<count>"       Most threads of all pipelines together. Default 2048.\n'
    '    -max_picture_mb "<MiB>"      Most MiB of pictures one pipeline holds: its streams times 4 bytes a pixel '
    'of each decoded image input and each [Decode], [Vpp] and [Encode] picture. Default 1024.\n'
    '    -max_message_mb "<MiB>"      Most MiB of request messages all calls receive at once, each counted from '
    'its declared length as it begins, then at what it takes as it arrives (what a compressed one expands to, '
    'what gRPC\'s parse of it builds) until it reaches its call; one client (its verified token with -auth, else its address) holds at most half '
    'of it. A message past the budget or its client\'s share is refused (RESOURCE_EXHAUSTED). Default 1024.\n'
    '    -model_check_s "<seconds>"   Seconds of CPU time (1 to 3600) the check of one model a request names may '
    'take, and four times as many of wall-clock time; a model whose check takes longer is refused. Default 60.\n'
    '    -hook_modules_mb "<MiB>"     Most MiB of compiled modules (*.so) the Python hooks of all pipelines may '
    'load over the agent\'s life, each copy its size rounded up to a whole MiB; one client\'s hooks a quarter of '
    'it (1 or more). The agent never frees a loaded compiled module: a hook whose import would pass a bound fails '
    'its run with the reason. Default 256.\n'
    '    -max_image_mb "<MiB>"        Most MiB the images of all image requests in flight take once decoded: 4 '
    'bytes a pixel of each image, and 3 more a pixel of the largest encoded image of a request while it is '
    'decoded, until its pictures are freed. A request over it on its own is refused (INVALID_REQ), one that '
    'others leave no room for is refused (UNAVAILABLE). Default 1024.\n'
    '    -max_connections "<count>"   Most connections the agent holds at once (1 or more), and at most a third '
    'of its file-handle limit less 256 (each takes three handles); a new one past it is closed at once. Default '
    '1000.\n'
    '    -connection_idle_ms "<ms>"   A connection with no call making progress for this many milliseconds is '
    'closed (1 or more). The same time bounds each call and connection: a call whose request message has not '
    'begun within it is refused, and so is one whose message arrives slower than 64 KiB a second with this much '
    'slack; a header block still open after it, or a client that takes none of its waiting answers for as long, '
    'ends the connection. Default 60000.\n'
    "Notes: \n"
    "    -s is required: the agent's storage folder (made when missing), where the\n"
    "       files a request names are downloaded and its pipeline's configuration\n"
    "       file and outputs are written; one that cannot be made or written is\n"
    "       refused at start.\n"
    "    -h and -auth are switches: given alone they are on, -auth=false (or\n"
    "       -noauth) turns one off. A switch takes no separate value: in\n"
    "       -auth false the word false is refused, as is every word no flag takes.\n"
    '    -auth needs the auth service\'s URL, -auth_url "http://<host>:<port>" (or\n'
    "       AUTH_SERVICE_HOST and AUTH_SERVICE_PORT in the environment); without\n"
    "       it the agent does not start.\n"
    "    -sc, -ht: the service centre and the period (ms) of the heartbeat that\n"
    "       would announce the agent; this agent does not start it (-ht is checked,\n"
    "       0 to 60000, when -sc is given).\n"
    "    -ec: the network interface whose IPv4 address begins the names of the log\n"
    "       files.\n"
    '    The logging library\'s flags apply too: -log_dir "<folder>" for the log\n'
    "       files (made when missing; without it every start, a failed one too,\n"
    "       writes them into $TMPDIR or /tmp), -v 1 to add the routine steps of\n"
    "       requests, -v 2 the handlers' traces.\n"
    "    The agent serves until SIGINT (Ctrl-C), SIGTERM or SIGHUP stops it; it\n"
    "       then ends the calls in progress, unloads its pipelines and exits with\n"
    "       status 0.\n"
)


def run_answering(test, flags, expected_out, timeout=60):
    """Runs quor-agent with `flags`, which must be answered (the usage or the
    version on standard output, status 0) without serving: fails `test` with
    a message naming the flags as soon as the agent begins to serve (it is
    then stopped), when it does not end within `timeout` seconds, or when it
    ends otherwise."""
    with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as d:
        out_path, err_path = os.path.join(d, "out"), os.path.join(d, "err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([AGENT_BIN, "-ec", "lo", "-log_dir", d] + list(flags), stdout=out,
                                    stderr=err)

        def text(path):
            with open(path) as f:
                return f.read()

        deadline = time.monotonic() + timeout
        try:
            while proc.poll() is None:
                if "Server listening on" in text(err_path):
                    test.fail("quor-agent began to serve with %s (\"Server listening on\" in its log) instead of "
                              "answering it and exiting 0:\n%s" % (flags, text(err_path)[-2000:]))
                if time.monotonic() > deadline:
                    test.fail("quor-agent did not end within %d s of %s (answered, it exits at once):\n%s"
                              % (timeout, flags, text(err_path)[-2000:]))
                time.sleep(0.05)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        out, err = text(out_path), text(err_path)
        test.assertEqual(proc.returncode, 0, "quor-agent ended with status %d after %s, not 0 with its answer:\n%s"
                         % (proc.returncode, flags, err[-2000:]))
        test.assertEqual(out, expected_out, "the answer to %s" % (flags,))
        test.assertEqual(err, "", "standard error after %s" % (flags,))


def run_refused(test, flags, work, timeout=180):
    """Runs quor-agent with `flags` (no auth service in its environment),
    which it must refuse: (status, stdout, stderr) once it has ended. Fails
    `test` at once, naming the flags, when the agent begins to serve (it is
    then stopped)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AUTH_SERVICE_")}
    out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen([AGENT_BIN] + list(flags), stdout=out, stderr=err, env=env)

    def text(path):
        with open(path) as f:
            return f.read()
    try:
        deadline = time.monotonic() + timeout
        while proc.poll() is None:
            if "Server listening on" in text(err_path):
                test.fail("quor-agent serves with %s instead of refusing it:\n%s" % (flags, text(err_path)[-2000:]))
            if time.monotonic() > deadline:
                test.fail("quor-agent did not end within %d s of %s" % (timeout, flags))
            time.sleep(0.05)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    return proc.returncode, text(out_path), text(err_path)


class CommandLineCheck(unittest.TestCase):
    def test_failed_checks_print_usage_log_the_reason_and_exit_1(self):
        cases = [
            ([], "There is no model storage setted!"),
            (["-s", "", "-id", ""], "There is no model storage setted!"),
            (["-s", "/tmp/x", "-id", ""], "There is no agent id setted!"),
            (["-s", "/tmp/x", "-sc", "http://127.0.0.1:9/sc", "-ht", "60001"], "Invalid heartbeat time60001"),
            (["-s", "/tmp/x", "-sc", "http://127.0.0.1:9/sc", "-ht", "-1"], "Invalid heartbeat time-1"),
            (["-s", "/tmp/x", "-download_max_mb", "0"],
             "Invalid download limit -download_max_mb 0: it must lie from 1 to 65536 (MiB)"),
            (["-s", "/tmp/x", "-idle_ms", "0"], "Invalid idle time -idle_ms 0: it must be 1 or more (milliseconds)"),
            (["-s", "/tmp/x", "-model_check_s", "0"],
             "Invalid model check time -model_check_s 0: it must lie from 1 to 3600 (seconds)"),
            (["-s", "/tmp/x", "-max_threads", "0"], "Invalid limit -max_threads 0: it must be 1 or more"),
            (["-s", "/tmp/x", "-max_image_mb", "0"], "Invalid limit -max_image_mb 0: it must be 1 or more"),
            (["-s", "/tmp/x", "-hook_modules_mb", "0"], "Invalid limit -hook_modules_mb 0: it must be 1 or more"),
            (["-s", "/tmp/x", "-max_connections", "0"],
             "Invalid connection bound -connection_idle_ms 60000 -max_connections 0: both must be 1 or more"),
        ]
        for flags, reason in cases:
            with self.subTest(flags=flags):
                status, out, err = run_agent(*flags)
                self.assertEqual(status, 1)
                self.assertEqual(out, USAGE)
                self.assertIn(reason, err)
                self.assertIn("Failed to check command line", err)
                self.assertNotIn("Server listening on", err)
        # Both missing: only the first reason.
        _, _, err = run_agent("-s", "", "-id", "")
        self.assertNotIn("There is no agent id setted!", err)

    def test_what_the_agent_cannot_act_on_is_refused_before_it_serves(self):
        with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as d:
            serving = ["-gh", "127.0.0.1", "-gp", str(free_port()), "-ec", "lo"]
            storage = os.path.join(d, "storage")
            # (flags, the reason on standard error, whether logging has begun)
            cases = [
                # A switch takes no separate value: "false" would be left
                # over and authentication turned on.
                (["-s", storage, "-auth", "false"], 'holds a word that no flag takes: "false"', False),
                (["-s", storage, "extra"], 'holds a word that no flag takes: "extra"', False),
                (["extra", "-s", storage, "more"], 'holds words that no flag takes: "extra" "more"', False),
                (["-s", storage, "--", "-auth"], 'no flag takes: "-auth"', False),
                (["-s", storage, "-log_dir", "/dev/null/log"],
                 "-log_dir /dev/null/log: the log folder cannot be made (/dev/null is no folder)", False),
                (["-s", "/dev/null/st"], "-s /dev/null/st: the storage folder cannot be made (/dev/null is no folder)",
                 True),
                (["-s", "/proc/version/st"], "-s /proc/version/st: the storage folder cannot be made", True),
                (["-s", storage, "-auth"], "Authentication is on (-auth) but no auth service is named: give its URL "
                                           'with -auth_url "http://<host>:<port>"', True),
                (["-s", storage, "-auth", "-auth_url", "ftp://127.0.0.1:9"],
                 'Invalid auth service URL -auth_url "ftp://127.0.0.1:9": it must be an http:// or https:// URL',
                 True),
                (["-s", storage, "-auth", "-auth_url", "127.0.0.1:9"], "Invalid auth service URL", True),
                # Only http:// files are ever downloaded: another origin
                # could trust no hook.
                (["-s", storage, "-py_origins", "ftp://x/"], 'Invalid -py_origins prefix "ftp://x/": Python files '
                                                             'are downloaded from http:// URLs only', True),
                (["-s", storage, "-py_origins", "http://127.0.0.1:8090/, https://h/"],
                 'Invalid -py_origins prefix "https://h/"', True),
                (["-s", storage, "-py_origins", "http:///hooks/"], 'Invalid -py_origins prefix "http:///hooks/"',
                 True),
            ]
            for flags, reason, logged in cases:
                with self.subTest(flags=flags):
                    log_dir = tempfile.mkdtemp(dir=d)
                    status, out, err = run_refused(self, ["-log_dir", log_dir] + serving + flags, d)
                    self.assertEqual(status, 1, err[-2000:])
                    self.assertEqual(out, USAGE)
                    self.assertIn(reason, err)
                    if logged:
                        self.assertIn("Failed to check command line", err)
                    else:
                        # Refused before the log began: no log file written.
                        self.assertTrue(err.startswith("quor-agent: "), err)
                        self.assertEqual(os.listdir(log_dir), [])
            self.assertFalse(os.path.exists(storage), "a refused start made the storage folder")
            # Switches turned off as the usage says, and every word a flag's
            # value: the agent serves.
            for flags in (["-auth=false"], ["-noauth"], ["-auth_url", "http://127.0.0.1:9", "-auth=false"],
                          ["-py_origins", "HTTP://127.0.0.1:9/hooks/, http://files"], ["-py_origins", ""]):
                with self.subTest(flags=flags), Agent(*flags) as agent:
                    self.assertEqual(agent.client("agent-status").rc, 0)

    def test_storage_and_log_folders_are_made_at_start(self):
        with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as d:
            log_dir = os.path.join(d, "logs", "agent")
            with Agent("-log_dir", log_dir, storage="deep/er/storage") as agent:
                # Made before the first request.
                self.assertTrue(os.path.isdir(agent.storage),
                                "the storage folder -s %s was not made at start" % agent.storage)
                self.assertTrue(os.path.isdir(log_dir), "the log folder -log_dir %s was not made at start:\n%s"
                                % (log_dir, agent.log_text()[-2000:]))
                logs = os.listdir(log_dir)
                self.assertTrue(any(".INFO." in n for n in logs),
                                "no INFO log file in the log folder %s, which holds %s" % (log_dir, logs))
                self.assertNotIn("COULD NOT CREATE A LOGGINGFILE", agent.log_text(),
                                 "the logging library could not write its files in -log_dir %s" % log_dir)

    def test_accepted_command_lines_start_the_server(self):
        cases = [
            ["-sc", "http://127.0.0.1:9/sc", "-ht", "60000"],
            ["-sc", "http://127.0.0.1:9/sc", "-ht", "0"],
            ["-ht", "-5"],                 # no service centre: any period
            ["-ht", "99999999"],
        ]
        for flags in cases:
            with self.subTest(flags=flags), Agent(*flags) as agent:
                self.assertIn("Server listening on: 127.0.0.1:%d" % agent.port, agent.log_text())
                with open(agent.out_path) as f:
                    self.assertEqual(f.read(), "")

    def test_help_flags_print_the_usage_and_exit_0_whatever_else_is_given(self):
        # A command line that would serve (storage given, a free loopback
        # port) but for its help flag; also beside flags that would fail.
        serving = ["-s", "/tmp/x", "-gh", "127.0.0.1", "-gp", str(free_port())]
        cases = [["-h"], ["-h", "-s", "/tmp/x"], ["-s", "", "-h"], ["-h", "-gp", "0"],
                 ["--help"], ["-help"], ["--h"], ["-helpshort"], ["--helpfull"], ["-helpxml"], ["-?"],
                 ["-helpon=main"], ["--helpmatch", "agent"], ["--help=true"],
                 serving + ["--help"], serving + ["-help"], serving + ["-helpshort"],
                 ["--help", "-nosuchflag"], ["-gp", "eighty", "-help"]]
        for flags in cases:
            with self.subTest(flags=flags):
                run_answering(self, flags, USAGE)
        with tempfile.TemporaryDirectory() as d:
            # A flag file is read by the flags library: its help flag too.
            flagfile = os.path.join(d, "flags")
            with open(flagfile, "w") as f:
                f.write("--helpshort\n")
            run_answering(self, serving + ["--flagfile=" + flagfile], USAGE)

    def test_version_flags_print_the_version_and_exit_0(self):
        serving = ["-s", "/tmp/x", "-gh", "127.0.0.1", "-gp", str(free_port())]
        for flags in (["--version"], ["-version"], serving + ["--version"], ["-gp", "eighty", "--version"]):
            with self.subTest(flags=flags):
                run_answering(self, flags, "quor-agent version 0.0.1\n")
        # A flag that says no asks for nothing: the command line is checked.
        status, out, err = run_agent("--help=false", "-s", "", timeout=60)
        self.assertEqual(status, 1)
        self.assertIn("There is no model storage setted!", err)

    def test_unknown_or_malformed_flag_exits_1(self):
        for flags in (["-s", "/tmp/x", "-nosuchflag"], ["-s", "/tmp/x", "-gp", "eighty"]):
            with self.subTest(flags=flags):
                status, _, _ = run_agent(*flags)
                self.assertEqual(status, 1)


class Server(unittest.TestCase):
    def setUp(self):
        # The agent makes its storage folder at start, before it listens.
        self.storage = tempfile.mkdtemp(prefix="quor-agent-test-")
        self.addCleanup(shutil.rmtree, self.storage, True)

    def test_port_in_use_or_out_of_range_exits_1_with_a_message(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, _, err = run_agent("-s", self.storage, "-gh", "127.0.0.1", "-gp", str(port))
            self.assertEqual(status, 1)
            self.assertIn("Failed to start the gRPC server on 127.0.0.1:%d" % port, err)
        for port in ("0", "70000", "-1"):
            with self.subTest(port=port):
                status, _, err = run_agent("-s", self.storage, "-gh", "127.0.0.1", "-gp", port)
                self.assertEqual(status, 1)
                self.assertIn("the port -gp must lie from 1 to 65535", err)
                self.assertNotIn("Server listening on", err)

    def test_unresolvable_host_exits_1(self):
        status, _, err = run_agent("-s", self.storage, "-gh", "no.such.host.invalid", "-gp", str(free_port()))
        self.assertEqual(status, 1)
        self.assertIn("Failed to start the gRPC server on no.such.host.invalid:", err)

    def test_defaults_id_and_ready_state(self):
        with Agent(agent_id=None) as agent:
            r = agent.client("agent-status")
            self.assertEqual(r.rc, 0)
            self.assertEqual(r.first["info"], {"id": "agent_xxx", "version": "0.0.1", "state": "AGENT_READY"})

    def test_default_address_is_0_0_0_0_port_8080(self):
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", 8080))
            except OSError:
                self.skipTest("port 8080 is in use on this machine")
        with tempfile.TemporaryDirectory() as d:
            # Started by hand: no -gh and no -gp on the command line.
            err_path = os.path.join(d, "err")
            with open(err_path, "w") as err:
                proc = subprocess.Popen([AGENT_BIN, "-s", d, "-ec", "lo", "-log_dir", d], stderr=err,
                                        stdout=subprocess.DEVNULL, start_new_session=True)
            # Reachable from anywhere and without authentication: said so,
            # before the listening line (which comes once the agent can be
            # stopped in order, so it is what the test waits for).
            warning = "Listening on 0.0.0.0:8080 without authentication"
            listening = "Server listening on: 0.0.0.0:8080"
            try:
                deadline = time.monotonic() + 180
                text = ""
                while time.monotonic() < deadline and listening not in text and proc.poll() is None:
                    time.sleep(0.05)
                    with open(err_path) as f:
                        text = f.read()
                self.assertIn(listening, text)
                self.assertIn(warning, text)
            finally:
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(timeout=h.STOP_TIMEOUT), 0)

    def test_warning_only_beyond_loopback_without_authentication(self):
        cases = [
            ("127.0.0.1", [], False),
            ("0.0.0.0", [], True),
            ("0.0.0.0", ["-auth", "-auth_url", "http://127.0.0.1:9"], False),
        ]
        for host, flags, warned in cases:
            with self.subTest(host=host, flags=flags), Agent(*flags, host=host) as agent:
                self.assertEqual("without authentication" in agent.log_text(), warned)


def wait_for(predicate, timeout=120):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


class Stop(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP (the terminal the agent was started from
    closes) stop the agent in order: the calls in progress end, its
    pipelines are unloaded and it exits with status 0 (so an instrumented
    agent writes its profile); a second signal while it stops ends it at
    once."""

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        cls.addClassCleanup(cls.files.close)

    def streaming_agent(self, hook):
        """An agent with a pipeline whose stream (one result a second and
        more) a client receives: (agent, the client's process, public id)."""
        agent = h.hooks_agent(self.files)
        self.addCleanup(agent.close)
        r = agent.create(h.sample_pipeline(self.files.url, name="stop", hook=hook, loops=50))
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        client = subprocess.Popen([h.PYTHON, h.CLIENT, "--stubs", h.STUBS, "--target", agent.target, "stream-infer",
                                   public_id], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def end_client():
            if client.poll() is None:
                client.kill()
            client.communicate()
        self.addCleanup(end_client)
        self.assertIn("infer_results", client.stdout.readline())
        return agent, client, public_id

    def test_sigint_sigterm_and_sighup_end_the_calls_unload_the_pipelines_and_exit_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                agent, client, public_id = self.streaming_agent("slow")
                agent.expect_exit = True
                agent.proc.send_signal(sig)
                status = agent.proc.wait(timeout=h.STOP_TIMEOUT)
                self.assertEqual(status, 0, "%s ended the agent with status %d, not by its orderly stop:\n%s"
                                 % (sig.name, status, agent.log_text()[-4000:]))
                out, err = client.communicate(timeout=60)
                self.assertEqual(client.returncode, 2, (out, err))
                log = agent.log_text()
                self.assertIn("Stopping on " + sig.name, log)
                self.assertIn("Unloaded the pipeline " + public_id.split("-", 1)[1], log)
                self.assertIn("The agent has stopped", log)
                # An orderly stop, not the logging library's crash report.
                self.assertNotIn("*** SIGTERM", log)
                self.assertFalse(os.path.exists(os.path.join(agent.log_dir, "glog_dump.log")))

    def test_a_second_signal_while_the_agent_stops_ends_it_at_once(self):
        agent, _, _ = self.streaming_agent("held")
        # The stream's second frame waits in its hook while this file
        # exists: the pipeline cannot stop, so neither can the agent.
        hold = "/tmp/sorv_hold_%d" % agent.proc.pid
        open(hold, "w").close()
        self.addCleanup(lambda: [os.remove(p) for p in (hold, hold + ".entered") if os.path.exists(p)])
        # Generous: on two busy CPUs the next frame once took over two minutes.
        self.assertTrue(wait_for(lambda: os.path.exists(hold + ".entered"), 300))
        agent.expect_exit = True
        agent.proc.send_signal(signal.SIGINT)
        self.assertTrue(wait_for(lambda: "Stopping on" in agent.log_text(), 120))
        agent.proc.send_signal(signal.SIGTERM)
        self.assertEqual(agent.proc.wait(timeout=60), -signal.SIGTERM)
        self.assertNotIn("The agent has stopped", agent.log_text())

    def test_sigint_stops_an_agent_that_a_script_started_in_the_background(self):
        # A command a non-interactive shell starts in the background ignores
        # SIGINT, the signal Ctrl-C sends.
        with tempfile.TemporaryDirectory() as d:
            script = ('"$0" -gh 127.0.0.1 -gp %d -ec lo -s "$1/storage" -log_dir "$1" 2>"$1/err" &\n'
                      'echo $!\nwait $!\necho "status $?"\n' % free_port())
            shell = subprocess.Popen(["/bin/sh", "-c", script, AGENT_BIN, d], stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
            pid = int(shell.stdout.readline())
            try:
                err = os.path.join(d, "err")

                def listening():
                    if not os.path.exists(err):
                        return False
                    with open(err) as f:
                        return Agent.LISTENING in f.read()
                self.assertTrue(wait_for(listening))
                os.kill(pid, signal.SIGINT)
                shell.wait(timeout=h.STOP_TIMEOUT)
            finally:
                if shell.poll() is None:
                    os.kill(pid, signal.SIGKILL)
                    shell.wait(timeout=60)
                out = shell.stdout.read()
                shell.stdout.close()
            self.assertEqual(out, "status 0\n")


class Logging(unittest.TestCase):
    def test_log_is_named_after_the_interface_address_and_program(self):
        # glog names its files after the part of the name past the last '/',
        # so a program path without folders shows the whole name.
        for ec, prefix in (("lo", "127.0.0.1.quor-agent."), ("nosuchif0", ".quor-agent.")):
            with self.subTest(ec=ec), Agent("-ec", ec, argv0="quor-agent") as agent:
                names = [n for n in os.listdir(agent.log_dir) if ".INFO." in n]
                self.assertTrue(any(n.startswith(prefix) for n in names), names)

    def test_info_lines_reach_the_log_file_at_once(self):
        # With -v 2 the command-line check's trace is the first line of the
        # INFO file; the listening line comes after it, and glog would hold
        # it back for up to 30 s. The file is written before standard error.
        with Agent("-v", "2") as agent:
            names = [n for n in os.listdir(agent.log_dir) if ".INFO." in n]
            self.assertEqual(len(names), 1, names)
            with open(os.path.join(agent.log_dir, names[0]), errors="replace") as f:
                text = f.read()
            self.assertIn("Check command line", text)
            self.assertIn(Agent.LISTENING + agent.target, text)

    def test_crash_report_is_appended_to_glog_dump_log_in_log_dir(self):
        with Agent() as agent:
            dump = os.path.join(agent.log_dir, "glog_dump.log")
            with open(dump, "w") as f:
                f.write("earlier report\n")
            agent.expect_exit = True
            os.kill(agent.proc.pid, signal.SIGSEGV)
            agent.proc.wait(timeout=60)
            self.assertNotEqual(agent.proc.returncode, 0)
            with open(dump) as f:
                text = f.read()
            self.assertTrue(text.startswith("earlier report\n"))
            self.assertIn("*** SIGSEGV", text)
            # The same report on standard error.
            self.assertIn("*** SIGSEGV", agent.log_text())


if __name__ == "__main__":
    unittest.main()
