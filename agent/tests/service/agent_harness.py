"""Harness of the tests against the running quor-agent.

The real agent binary runs on a loopback port that is picked free (and
picked again when another process takes it first), with a fresh storage
folder; the real command-line client talks to it and its JSON lines are
read back. Model and hook files are served by a loopback HTTP server, which
also takes the RESTful result posts and can play the auth service.

CTest provides SORV_BIN, SORV_FIXTURES and QUOR_AGENT_PYTHON.
"""
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CLIENT = os.path.join(REPO, "agent", "client", "quor_client.py")
HOOKS = os.path.join(REPO, "samples", "configs", "agent_hooks.py")
BIN = os.environ.get("SORV_BIN", "")
FIXTURES = os.environ.get("SORV_FIXTURES", "")
STUBS = os.environ.get("QUOR_AGENT_PYTHON", "")
AGENT_ID = "agent_t"
CLIP_FRAMES = 48


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HttpServer:
    """A threaded HTTP server on 127.0.0.1 at a port the system picks.
    GET serves `files` (path -> bytes); every request is recorded;
    `handler(method, path, body)` may answer instead (status, bytes) or
    return None to fall through."""

    def __init__(self, files=None, handler=None):
        self.files = dict(files or {})
        self.handler = handler
        self.requests = []
        self.lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with owner.lock:
                    owner.requests.append((method, self.path, body))
                reply = owner.handler(method, self.path, body) if owner.handler else None
                if reply is None:
                    data = owner.files.get(self.path) if method == "GET" else b""
                    reply = (404, b"") if data is None else (200, data)
                status, data = reply
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer("GET")

            def do_POST(self):
                self.answer("POST")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def recorded(self, method=None, prefix=""):
        with self.lock:
            return [r for r in self.requests if (method is None or r[0] == method) and r[1].startswith(prefix)]

    def wait_for(self, count, method=None, prefix="", timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.recorded(method, prefix)) >= count:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def model_server():
    """Serves the model under /models/ and the hooks under /hooks/."""
    with open(os.path.join(FIXTURES, "tiny_detect.onnx"), "rb") as f:
        model = f.read()
    with open(HOOKS, "rb") as f:
        hooks = f.read()
    return HttpServer({"/models/tiny_detect.onnx": model, "/hooks/agent_hooks.py": hooks})


class Result:
    def __init__(self, rc, lines, stderr):
        self.rc, self.lines, self.stderr = rc, lines, stderr

    @property
    def first(self):
        return self.lines[0] if self.lines else {}

    def results(self):
        """Inference results of a stream (states SUCCESS or EMPTY)."""
        return [r for line in self.lines for r in line.get("infer_results", [])]

    def states(self):
        return [line.get("infer_state", "SUCCESS") for line in self.lines if "grpc_status" not in line]

    def grpc_status(self):
        return next((line["grpc_status"] for line in self.lines if "grpc_status" in line), "OK")

    def code(self):
        """The answer's ResStatus code (OK when the field is absent)."""
        return self.first.get("status", {}).get("code", "OK")

    def __repr__(self):
        return "rc=%d lines=%s stderr=%s" % (self.rc, json.dumps(self.lines)[:2000], self.stderr[-2000:])


class Agent:
    """quor-agent on 127.0.0.1 with a storage folder of its own (`storage`:
    its name inside the agent's work folder). `flags` are added to the
    command line; the log goes to <work>/agent.log."""

    def __init__(self, *flags, env=None, storage="storage", relative_storage=False):
        self.work = tempfile.mkdtemp(prefix="agentsvc")
        self.storage = os.path.join(self.work, storage)
        self.log_path = os.path.join(self.work, "agent.log")
        self.flags = list(flags)
        child_env = dict(os.environ)
        child_env["GLOG_logtostderr"] = "1"
        child_env.update(env or {})
        for attempt in range(5):
            self.port = free_port()
            self.log = open(self.log_path, "ab")
            # With relative_storage the agent runs in its work folder and is
            # given the storage folder's name only.
            cmd = [os.path.join(BIN, "quor-agent"), "-gh", "127.0.0.1", "-gp", str(self.port), "-s",
                   storage if relative_storage else self.storage, "-id", AGENT_ID] + self.flags
            self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, env=child_env,
                                         cwd=self.work)
            if self._wait_listening():
                return
            self.stop()
        raise RuntimeError("quor-agent did not start: " + self.log_text()[-3000:])

    def _wait_listening(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    def client(self, *args, timeout=180, token_file=None, call_timeout=None, stdin=None):
        cmd = ["/usr/bin/python3", CLIENT, "--stubs", STUBS, "--target", self.target]
        if token_file:
            cmd += ["--token-file", token_file]
        if call_timeout:
            cmd += ["--timeout", str(call_timeout)]
        p = subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True, timeout=timeout,
                           input=stdin)
        lines = [json.loads(line) for line in p.stdout.splitlines() if line.strip()]
        return Result(p.returncode, lines, p.stderr)

    def create(self, pipeline, **kw):
        return self.client("create", "-", stdin=json.dumps({"pipeline": pipeline}), **kw)

    def request(self, command, message, **kw):
        """A subcommand that reads its request as JSON (pipeline-infer, benchmark)."""
        return self.client(command, "-", stdin=json.dumps(message), **kw)

    def state(self, public_id, **kw):
        r = self.client("pipeline-status", public_id, **kw)
        pipelines = r.first.get("pipeline", [])
        return pipelines[0].get("state", "PIPELINE_CREATING") if r.code() == "OK" and pipelines else r.code()

    def wait_state(self, public_id, want, timeout=60):
        deadline = time.time() + timeout
        state = None
        while time.time() < deadline:
            state = self.state(public_id)
            if state == want:
                return state
            time.sleep(0.2)
        return state

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def threads(self):
        return self._status("Threads")

    def rss_kb(self):
        return self._status("VmRSS")

    def _status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise KeyError(key)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def close(self):
        died = self.proc.poll()
        self.stop()
        if died is not None:
            sys.stderr.write("quor-agent ended by itself with status %s; its log ends:\n%s\n"
                             % (died, self.log_text()[-6000:]))
        shutil.rmtree(self.work, ignore_errors=True)


# ---- pipeline descriptions ---------------------------------------------------

def file_object(url, name, file_name, version="1"):
    return {"name": name, "version": version, "file_name": file_name, "url": url}


def elements(pairs):
    return [{"key": k, "value": str(v)} for k, v in pairs]


def sample_pipeline(files_url, name="sample", hook="detections", loops=1, frame_bytes=0, image=False,
                    hooks_url=None, extra_section=None):
    """The sample pipeline (scale, infer, generic stage) fed by the generated
    clip or, with `image`, by images; the generic stage's hook is `hook` of
    agent_hooks.py (its object parameter `frame_bytes`)."""
    hooks = file_object(hooks_url or files_url + "/hooks/agent_hooks.py", "agent_hooks", "agent_hooks.py")
    model = file_object(files_url + "/models/tiny_detect.onnx", "tiny_detect", "tiny_detect.onnx")

    def hook_element(key, method):
        return {"key": key, "file": hooks, "method": method}

    source = 1 if image else 2
    system = [("pipeline", "true"), ("graph", "5(4(3(%d)))" % source), ("outputtag", 5), ("cpu_vpp", "true"),
              ("cpu_inference", "true"), ("time", 100000), ("log", 1), ("cpu_monitor_ratio", 200000)]
    if not image:
        system.append(("cpu_decode", "true"))
    sections = [{"name": "System", "elements": elements(system)}]
    if image:
        sections.append({"name": "ImageInput", "elements": elements([("tag", 1)])})
    else:
        sections.append({"name": "Decode", "elements": elements([
            ("url", os.path.join(FIXTURES, "clip_small.mp4")), ("out", "(176,144,3)"), ("tag", 2), ("thread", 1),
            ("loop", loops)])})
    sections += [
        {"name": "Vpp", "elements": elements([("mode", 1), ("out", "(0,0,32,32,4)"), ("tag", 3), ("thread", 1)]),
         "py_elements": [hook_element("pre_processing", "to_scaler"), hook_element("get_object", "get_object")]},
        {"name": "Inference", "elements": elements([("batch", 1), ("tag", 4), ("thread", 1)]),
         "py_elements": [hook_element("pre_processing", "to_network"), hook_element("get_object", "get_object")],
         "file_elements": [{"key": "model", "file": model}, {"key": "weight", "file": model}]},
        {"name": "Generic", "elements": elements([("tag", 5), ("thread", 1)]),
         "py_elements": [hook_element("post_processing", hook),
                         hook_element("get_object", "get_object:%d" % frame_bytes)]},
    ]
    if extra_section:
        sections.append(extra_section)
    graph = {"name": name, "version": "1", "sections": sections}
    return {"name": name, "version": "1", "type": "SORV_IMAGE" if image else "SORV_STREAM", "graph": graph}


# ---- images ----------------------------------------------------------------

def png(width, height, seed=0):
    """An RGB PNG of the given size."""
    rows = b"".join(b"\x00" + bytes((x * 7 + y * 3 + seed) % 256 for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def raw_rgb(width, height, seed=0):
    return bytes((i + seed) % 256 for i in range(width * height * 3))


def write_temp(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path



class AuthService(HttpServer):
    """The outside auth service: "/v1/pelm-a/token/create" issues tokens,
    "/v1/pelm-a/token/verify" answers {"state": "valid"} for the tokens it
    issued and not revoked, {"state": "invalid"} for others."""

    def __init__(self):
        self.issued = []
        self.revoked = set()
        super().__init__(handler=self.answer)

    def answer(self, method, path, body):
        if method != "POST":
            return None
        if path == "/v1/pelm-a/token/create":
            token = "tok-%d-\"q\"" % (len(self.issued) + 1)  # a quote: the agent must escape it
            self.issued.append(token)
            return 200, json.dumps({"token": token}).encode()
        if path == "/v1/pelm-a/token/verify":
            try:
                token = json.loads(body)["token"]
            except (ValueError, KeyError, TypeError):
                return 400, b"{}"
            valid = token in self.issued and token not in self.revoked
            return 200, json.dumps({"state": "valid" if valid else "invalid"}).encode()
        return None
