"""Helpers for tests against the running quor-agent.

The agent binary (QUOR_AGENT_BIN), the client (QUOR_CLIENT) and the
generated stubs (QUOR_AGENT_PYTHON) come from the environment that CTest
sets. Agents listen on a loopback port picked free just before the start
(retried on a clash); their standard error goes to a file of their own log
folder, which the test can read at any time.
"""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT_BIN = os.environ.get("QUOR_AGENT_BIN", "")
CLIENT = os.environ.get("QUOR_CLIENT", "")
STUBS = os.environ.get("QUOR_AGENT_PYTHON", "")
PYTHON = "/usr/bin/python3"

if STUBS and STUBS not in sys.path:
    sys.path.insert(0, STUBS)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """One quor-agent process. Use as a context manager, or call stop()."""

    LISTENING = "Server listening on: "

    def __init__(self, *flags, host="127.0.0.1", port=None, env=None, argv0=None, storage=True,
                 start_timeout=60):
        self.dir = tempfile.mkdtemp(prefix="quor-agent-test-")
        self.log_dir = os.path.join(self.dir, "log")
        os.makedirs(self.log_dir)
        self.storage = os.path.join(self.dir, "storage")
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        for attempt in range(5):
            self.port = port or free_port()
            args = [argv0 or AGENT_BIN, "-gh", host, "-gp", str(self.port), "-ec", "lo",
                    "-log_dir", self.log_dir]
            if storage:
                args += ["-s", self.storage]
            args += list(flags)
            self.err_path = os.path.join(self.log_dir, "stderr-%d.txt" % attempt)
            self.out_path = os.path.join(self.log_dir, "stdout-%d.txt" % attempt)
            with open(self.err_path, "w") as err, open(self.out_path, "w") as out:
                self.proc = subprocess.Popen(args, executable=AGENT_BIN, stdout=out, stderr=err,
                                             env=self.env, start_new_session=True)
            if self.wait_listening(start_timeout):
                self.target = "127.0.0.1:%d" % self.port
                return
            clash = "Address already in use" in self.stderr()
            self.stop()
            if not clash or port:
                raise RuntimeError("quor-agent did not start:\n" + self.stderr()[-4000:])
        raise RuntimeError("no free port for quor-agent")

    def wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.LISTENING in self.stderr():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def all_logs(self):
        """Standard error and every log file the agent wrote."""
        text = []
        for name in sorted(os.listdir(self.log_dir)):
            path = os.path.join(self.log_dir, name)
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    text.append(f.read())
        return "\n".join(text)

    def threads(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)

    def cleanup(self):
        if self.proc and self.proc.poll() is not None and not getattr(self, "expect_exit", False):
            # Ended on its own: show why.
            sys.stderr.write("quor-agent ended with status %s; its standard error:\n%s\n"
                             % (self.proc.returncode, self.stderr()[-8000:]))
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def client(self, *args, token_file=None, timeout=60):
        """Runs the client; returns (exit status, list of JSON answers)."""
        cmd = [PYTHON, CLIENT, "--target", self.target, "--stubs", STUBS]
        if token_file:
            cmd += ["--token-file", token_file]
        cmd += list(args)
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        lines = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        return r.returncode, lines


def run_agent(*flags, timeout=60, argv0=None, env=None):
    """Runs quor-agent to its end (for start-up failures): (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as log_dir:
        args = [argv0 or AGENT_BIN, "-ec", "lo", "-log_dir", log_dir] + list(flags)
        r = subprocess.run(args, executable=AGENT_BIN, capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
    return r.returncode, r.stdout, r.stderr


class AuthService:
    """A loopback auth service speaking the two token endpoints.

    `create` and `verify` are functions of the request (path, parsed JSON
    body or None, raw body) returning (status, body text). Every request is
    recorded. `hold` makes every answer wait until release() is called.
    """

    def __init__(self, create=None, verify=None):
        self.requests = []
        self.lock = threading.Lock()
        self.create = create or (lambda req: (200, json.dumps({"token": "tok-%d" % len(self.requests)})))
        self.verify = verify or (lambda req: (200, json.dumps({"state": "valid"})))
        self.gate = threading.Event()
        self.gate.set()
        self.waiting = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = None
                # The target as sent (self.path folds a leading "//").
                target = self.requestline.split(" ")[1]
                req = {"path": target, "json": body, "raw": raw, "headers": dict(self.headers)}
                with service.lock:
                    service.requests.append(req)
                    service.waiting += 1
                service.gate.wait(120)
                with service.lock:
                    service.waiting -= 1
                if target.endswith("/v1/pelm-a/token/create"):
                    status, text = service.create(req)
                elif target.endswith("/v1/pelm-a/token/verify"):
                    status, text = service.verify(req)
                else:
                    status, text = 404, "{}"
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 512  # floods of connections are expected

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def hold(self):
        self.gate.clear()

    def release(self):
        self.gate.set()

    def paths(self):
        with self.lock:
            return [r["path"] for r in self.requests]

    def close(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
