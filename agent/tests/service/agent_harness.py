"""Harness of the tests against the running quor-agent.

The real agent binary runs on a loopback port that is picked free just
before the start (and picked again when another process takes it first),
with a work folder of its own: the storage folder and the log folder, where
its standard output and standard error go to files that the test can read
at any time. The real command-line client talks to it and its JSON lines
are read back. A loopback HTTP server serves model and hook files, takes the
RESTful result posts and, as AuthService, plays the outside auth service.

CTest provides QUOR_AGENT_BIN, SORV_FIXTURES and QUOR_AGENT_PYTHON (the
generated stubs, put on sys.path here).
"""
import atexit
import collections
import http.server
import json
import os
import re
import resource
import shutil
import signal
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
AGENT_BIN = os.environ.get("QUOR_AGENT_BIN", "")
FIXTURES = os.environ.get("SORV_FIXTURES", "")
STUBS = os.environ.get("QUOR_AGENT_PYTHON", "")
PYTHON = "/usr/bin/python3"
AGENT_ID = "agent_t"
SESSION_HEADER = "x-pelm-a-session"  # the call metadata that carries a session token
# How long an agent may take to stop on SIGINT (a loaded machine, sanitizers).
STOP_TIMEOUT = 120
CLIP_FRAMES = 48

if STUBS and STUBS not in sys.path:
    sys.path.insert(0, STUBS)


def class_temp_dir(cls, prefix):
    """A new temporary folder for the test class `cls`, removed after its
    last test, also when its setUpClass or tearDownClass fails."""
    folder = tempfile.TemporaryDirectory(prefix=prefix)
    cls.addClassCleanup(folder.cleanup)
    return folder.name


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- loopback HTTP ---------------------------------------------------------

class Request(collections.namedtuple("Request", "method path body")):
    """One request an HttpServer took: `path` is the target as sent (a
    leading "//" kept), `body` the bytes."""

    @property
    def json(self):
        """The body parsed as JSON, None when it is not JSON."""
        try:
            return json.loads(self.body)
        except ValueError:
            return None


class TcpServer:
    """A TCP server on 127.0.0.1 at a port the system picks: `answer(conn)`
    runs for each connection in turn, on a thread of its own, and the
    connection is closed after it; a connection's socket errors end that
    connection only. Call close()."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conn = None  # the connection being answered
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self.conn = conn
                try:
                    self.answer(conn)
                except OSError:
                    pass
                finally:
                    self.conn = None

    def close(self):
        # Closing a socket wakes neither an accept() nor a recv() another
        # thread waits in (the thread then waited out the join's 30 s while
        # a client kept its connection open); shutting it down does.
        for sock in (self.sock, self.conn):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except (OSError, AttributeError):
                pass
        self.sock.close()
        self.thread.join(30)


class HttpServer:
    """A threaded HTTP server on `host` (127.0.0.1, or an IPv6 address such
    as ::1) at a port the system picks. GET serves `files` (path -> bytes);
    every request is recorded first; `handler(request)` may answer instead,
    (status, bytes or text) or (status, data, content type), or return None
    to fall through. Use as a context manager, or call close()."""

    def __init__(self, files=None, handler=None, host="127.0.0.1"):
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
                # The target as sent (self.path folds a leading "//").
                request = Request(method, self.requestline.split(" ")[1], self.rfile.read(length) if length else b"")
                with owner.lock:
                    owner.requests.append(request)
                reply = owner.handler(request) if owner.handler else None
                if reply is None:
                    data = owner.files.get(request.path) if method == "GET" else b""
                    reply = (404, b"") if data is None else (200, data)
                status, data = reply[:2]
                data = data.encode() if isinstance(data, str) else data
                self.send_response(status)
                if len(reply) > 2:
                    self.send_header("Content-Type", reply[2])
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer("GET")

            def do_POST(self):
                self.answer("POST")

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            request_queue_size = 512  # floods of connections are expected
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        host = self.server.server_address[0]
        return "http://%s:%d" % ("[%s]" % host if ":" in host else host, self.server.server_address[1])

    def recorded(self, method=None, prefix=""):
        with self.lock:
            return [r for r in self.requests if (method is None or r.method == method) and r.path.startswith(prefix)]

    def paths(self):
        with self.lock:
            return [r.path for r in self.requests]

    def wait_for(self, count, method=None, prefix="", timeout=180):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.recorded(method, prefix)) >= count:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def model_server():
    """Serves the model under /models/, the hooks under /hooks/ and the
    generated clip under /media/."""
    with open(os.path.join(FIXTURES, "tiny_detect.onnx"), "rb") as f:
        model = f.read()
    with open(HOOKS, "rb") as f:
        hooks = f.read()
    with open(os.path.join(FIXTURES, "clip_small.mp4"), "rb") as f:
        clip = f.read()
    return HttpServer({"/models/tiny_detect.onnx": model, "/hooks/agent_hooks.py": hooks,
                       "/media/clip_small.mp4": clip})


class AuthService(HttpServer):
    """The outside auth service on loopback, speaking its two endpoints.

    `create` and `verify` are functions of the Request returning (status,
    body text). By default "/v1/pelm-a/token/create" issues a new token (kept
    in `issued`; it holds a quote, which the agent must escape when it sends
    it back) and "/v1/pelm-a/token/verify" answers {"state": "valid"} for the
    tokens issued, {"state": "invalid"} for others. hold() makes every answer
    wait (`waiting` counts the requests held) until release()."""

    CREATE = "/v1/pelm-a/token/create"
    VERIFY = "/v1/pelm-a/token/verify"

    def __init__(self, create=None, verify=None):
        self.issued = []
        self.create = create or self.issue
        self.verify = verify or self.check
        self.gate = threading.Event()
        self.gate.set()
        self.waiting = 0
        super().__init__(handler=self.answer)

    def issue(self, request):
        with self.lock:
            token = "tok-%d-\"q\"" % (len(self.issued) + 1)
            self.issued.append(token)
        return 200, json.dumps({"token": token})

    def check(self, request):
        body = request.json
        token = body.get("token") if isinstance(body, dict) else None
        if token is None:
            return 400, "{}"
        with self.lock:
            valid = token in self.issued
        return 200, json.dumps({"state": "valid" if valid else "invalid"})

    def answer(self, request):
        if request.method != "POST":
            return None
        with self.lock:
            self.waiting += 1
        self.gate.wait(120)
        with self.lock:
            self.waiting -= 1
        if request.path.endswith(self.CREATE):
            status, text = self.create(request)
        elif request.path.endswith(self.VERIFY):
            status, text = self.verify(request)
        else:
            status, text = 404, "{}"
        return status, text, "application/json"

    def hold(self):
        self.gate.clear()

    def release(self):
        self.gate.set()

    def close(self):
        self.release()
        super().close()


# ---- the agent ---------------------------------------------------------------

class Result:
    """What a client run gave: its exit status `rc`, its JSON lines and its
    standard error."""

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
    """One quor-agent process on `host` (loopback by default), started in a
    work folder of its own with the storage folder `storage` (its name in the
    work folder; with `relative_storage` the agent is given the name only)
    and the log folder `log_dir`. Its environment is the test's with `env`
    laid over it (a variable given as None is removed). The agent id is
    `agent_id` (None: the
    agent's default); `flags` are added last, so they win. `port` fixes the
    port (no second try). Use as a context manager, or call close(); an agent
    still open when the test program ends (a class whose set-up failed half
    way) is closed then, so no process or work folder outlives the test.
    The agent has started once it logs its listening line, or, when `ready`
    is given (a function of the agent, asked every half second), once that
    says it serves: for a test of what the agent logs."""

    LISTENING = "Server listening on: "
    _open = set()

    def __init__(self, *flags, host="127.0.0.1", port=None, env=None, argv0=None, agent_id=AGENT_ID,
                 storage="storage", relative_storage=False, start_timeout=180, ready=None):
        self.work = tempfile.mkdtemp(prefix="quor-agent-test-")
        self.log_dir = os.path.join(self.work, "log")
        os.makedirs(self.log_dir)
        self.storage = os.path.join(self.work, storage)
        self.env = {k: v for k, v in dict(os.environ, **(env or {})).items() if v is not None}
        self.expect_exit = False  # set by a test that ends the agent itself
        self.ready = ready
        self.proc = None
        try:
            for attempt in range(5):
                self.port = port or free_port()
                args = [argv0 or AGENT_BIN, "-gh", host, "-gp", str(self.port), "-ec", "lo", "-log_dir", self.log_dir,
                        "-s", storage if relative_storage else self.storage]
                if agent_id is not None:
                    args += ["-id", agent_id]
                args += list(flags)
                self.err_path = os.path.join(self.log_dir, "stderr-%d.txt" % attempt)
                self.out_path = os.path.join(self.log_dir, "stdout-%d.txt" % attempt)
                with open(self.err_path, "w") as err, open(self.out_path, "w") as out:
                    self.proc = subprocess.Popen(args, executable=AGENT_BIN, stdout=out, stderr=err, env=self.env,
                                                 cwd=self.work, start_new_session=True)
                self.target = "127.0.0.1:%d" % self.port
                if self.wait_listening(start_timeout):
                    Agent._open.add(self)
                    return
                clash = "Address already in use" in self.log_text()
                self.stop()
                if not clash or port:
                    raise RuntimeError("quor-agent did not start:\n" + self.log_text()[-4000:])
            raise RuntimeError("no free port for quor-agent")
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        ask = time.monotonic()
        while time.monotonic() < deadline:
            if self.LISTENING in self.log_text():
                return True
            if self.proc.poll() is not None:
                return False
            if self.ready and time.monotonic() >= ask:
                if self.ready(self):
                    return True
                ask = time.monotonic() + 0.5
            time.sleep(0.05)
        return False

    def log_text(self):
        """The agent's standard error: every line it logs goes there."""
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def all_logs(self):
        """Standard error, standard output and every log file the agent wrote."""
        text = []
        for name in sorted(os.listdir(self.log_dir)):
            path = os.path.join(self.log_dir, name)
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    text.append(f.read())
        return "\n".join(text)

    def client(self, *args, timeout=180, token_file=None, call_timeout=None, stdin=None):
        """Runs the client with `args` (each made a string); `call_timeout`
        is the client's own deadline for the call, `timeout` the bound on the
        client's run."""
        cmd = [PYTHON, CLIENT, "--stubs", STUBS, "--target", self.target]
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
        return self._state_of(self.client("pipeline-status", public_id, **kw).first)

    def wait_state(self, public_id, want, timeout=120):
        """Waits at most `timeout` s for the pipeline's state to be `want`
        (which it returns; a state that passes is caught as it is seen), or
        else the state the client then reports. The polls go through the
        generated stubs on one channel, the client's PipelineStatus call
        (a client process for each would cost about a second of CPU a poll
        under the sanitizers)."""
        import grpc
        from google.protobuf import json_format
        import quor_agent_pb2 as pb
        import quor_agent_pb2_grpc as rpc

        deadline = time.time() + timeout
        with grpc.insecure_channel(self.target) as channel:
            stub = rpc.PipelineServiceStub(channel)
            while time.time() < deadline:
                try:
                    reply = json_format.MessageToDict(
                        stub.PipelineStatus(pb.PipelineStatusReq(id=public_id), timeout=60),
                        preserving_proto_field_name=True)
                except grpc.RpcError:
                    reply = None
                if reply is not None and self._state_of(reply) == want:
                    return want
                time.sleep(0.2)
        return self.state(public_id)

    @staticmethod
    def _state_of(reply):
        """The state a PipelineStatus answer (as the client prints it) gives:
        the pipeline's, or the answer's code when it refuses."""
        pipelines = reply.get("pipeline", [])
        code = reply.get("status", {}).get("code", "OK")
        return pipelines[0].get("state", "PIPELINE_CREATING") if code == "OK" and pipelines else code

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

    def cap_memory(self, extra_mb):
        """Caps the agent's address space at what it maps now plus
        `extra_mb` MiB, so a fault cannot take the machine's memory: past it
        an allocation fails (a sanitizer's allocator maps its reserve at
        start, so this works under AddressSanitizer too)."""
        limit = (self._status("VmSize") + extra_mb * 1024) * 1024
        resource.prlimit(self.proc.pid, resource.RLIMIT_AS, (limit, limit))

    def stop(self):
        """Stops the agent as docs/agent.md tells users to: SIGINT, and SIGKILL
        only when it has not ended STOP_TIMEOUT s later. The exit status, or
        None when it had to be killed (or had ended before)."""
        if not self.proc or self.proc.poll() is not None:
            return None
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
            return None

    def close(self):
        """Stops the agent and removes its work folder. Raises when the
        agent had ended on its own (unless expect_exit) or did not end with
        status 0 on SIGINT (a crash or a hang on the way out)."""
        ended = self.proc is not None and self.proc.poll() is not None and not self.expect_exit
        status = self.stop()
        fault = None
        if ended:
            fault = "quor-agent ended on its own with status %s" % self.proc.returncode
        elif self.proc is not None and not self.expect_exit and status != 0:
            fault = ("quor-agent did not stop cleanly on SIGINT: " +
                     ("it was killed after %d s" % STOP_TIMEOUT if status is None else "status %d" % status))
        log = self.log_text() if fault else ""
        shutil.rmtree(self.work, ignore_errors=True)
        Agent._open.discard(self)
        if fault:
            raise AssertionError("%s; its standard error ends:\n%s" % (fault, log[-8000:]))

    @staticmethod
    def _close_open():
        for agent in list(Agent._open):
            try:
                agent.close()
            except AssertionError as err:
                sys.stderr.write("%s\n" % err)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


atexit.register(Agent._close_open)


class StubClient:
    """The calls the client makes, made through the generated stubs in this
    process, for cases that make many of them only to set up or to drive the
    agent (a client process costs about a second of CPU under the
    sanitizers): create, unload, pipeline-status, stream-infer and
    image-infer, each on a connection of its own as each client run has.
    Each gives a Result as the client's run would: the answers as its JSON
    lines, rc 0 when every answer is OK, 1 when one is not (or says results
    were dropped, or an image went unanswered), 2 with a {"grpc_status",
    "message"} line when the call failed at the gRPC layer. With
    `token_file`, its token goes with each call and a token the agent issues
    is written into it, as the client's --token-file. What the client itself
    does (its words, files, exit status) is tested through the client."""

    def __init__(self, target, token_file=None):
        self.target = target
        self.token_file = token_file

    def _metadata(self):
        if self.token_file and os.path.exists(self.token_file):
            with open(self.token_file) as f:
                token = f.read().strip()
            if token:
                return [(SESSION_HEADER, token)]
        return []

    def _keep_token(self, call):
        if not self.token_file:
            return
        try:
            metadata = call.initial_metadata() or []
        except Exception:  # a call that failed before any metadata came
            return
        for key, value in metadata:
            if key == SESSION_HEADER and value:
                with open(self.token_file, "w") as f:
                    f.write(value)

    def create(self, pipeline, timeout=120):
        from google.protobuf import json_format
        import quor_agent_pb2 as pb
        request = json_format.ParseDict({"pipeline": pipeline}, pb.PipelineCreateReq())
        return self._unary("Create", request, timeout)

    def unload(self, public_id, timeout=120):
        import quor_agent_pb2 as pb
        return self._unary("Unload", pb.PipelineUnloadReq(id=public_id), timeout)

    def state(self, public_id, timeout=120):
        """The pipeline's state as Agent.state gives it."""
        import quor_agent_pb2 as pb
        return Agent._state_of(self._unary("PipelineStatus", pb.PipelineStatusReq(id=public_id), timeout).first)

    def stream_infer(self, public_id, url="", timeout=120):
        """Stream inference of the pipeline's own input, to its end; `url`
        names the session's stream."""
        import quor_agent_pb2 as pb
        request = pb.InferenceReq(id=public_id)
        request.infer_data.stream.SetInParent()
        request.infer_data.stream.url = url
        return self._stream(lambda stub: stub.StreamInfer(request, timeout=timeout, metadata=self._metadata()))

    def image_infer(self, public_id, paths, timeout=120):
        """The PNG files `paths` as images 0, 1, ..., one a request; the call
        is ended once each has its answer (a result or a refusal)."""
        import quor_agent_pb2 as pb
        requests = []
        for n, path in enumerate(paths):
            with open(path, "rb") as f:
                data = f.read()
            request = pb.InferenceReq(id=public_id)
            image = request.infer_data.images.images.add(id=n, name=os.path.basename(path), format=pb.PNG,
                                                         size=len(data))
            image.resolution.width, image.resolution.height = struct.unpack(">II", data[16:24])
            image.buf.bBuf.value = data
            requests.append(request)
        return self._stream(lambda stub: stub.ImageInfer(iter(requests), timeout=timeout, metadata=self._metadata()),
                            images=len(requests))

    def _unary(self, method, request, timeout):
        import grpc
        import quor_agent_pb2_grpc as rpc
        with grpc.insecure_channel(self.target) as channel:
            try:
                reply, call = getattr(rpc.PipelineServiceStub(channel), method).with_call(
                    request, timeout=timeout, metadata=self._metadata())
            except grpc.RpcError as err:
                self._keep_token(err)
                return Result(2, [{"grpc_status": err.code().name, "message": err.details()}], "")
            self._keep_token(call)
        return self._result([reply])

    def _stream(self, start, images=0):
        import grpc
        import quor_agent_pb2 as pb
        import quor_agent_pb2_grpc as rpc
        replies, failure, answered = [], None, 0
        with grpc.insecure_channel(self.target, options=[("grpc.max_receive_message_length", 64 << 20)]) as channel:
            call = start(rpc.InferServiceStub(channel))
            try:
                for reply in call:
                    replies.append(reply)
                    # An answer to an image, counted as the client counts it.
                    if reply.status.code != pb.ResStatus.OK:
                        answered += 1 if reply.infer_state != pb.STREAM_EOS else 0
                    elif reply.infer_state in (pb.SUCCESS, pb.EMPTY):
                        answered += 1
                    if images and answered >= images:
                        call.cancel()
                        break
            except grpc.RpcError as err:
                failure = err
            self._keep_token(call)
        result = self._result(replies)
        if failure is not None:
            result.lines.append({"grpc_status": failure.code().name, "message": failure.details()})
            result.rc = 2
        elif images and answered < images:
            result.rc = result.rc or 1
        return result

    @staticmethod
    def _result(replies):
        from google.protobuf import json_format
        lines = [json_format.MessageToDict(r, preserving_proto_field_name=True) for r in replies]
        refused = any(r.HasField("status") and (r.status.code != 0 or re.search(r"\d+ results before this one "
                                                                                r"were dropped", r.status.message))
                      for r in replies)
        return Result(1 if refused else 0, lines, "")


def hooks_agent(files, *flags, **kw):
    """An Agent that trusts Python files from the /hooks/ folder of `files`
    (a model_server) only; `flags` and `kw` as for Agent."""
    return Agent("-py_origins", files.url + "/hooks/", *flags, **kw)


def run_agent(*flags, timeout=180, argv0=None, env=None):
    """Runs quor-agent to its end (for start-up failures): (status, stdout, stderr)."""
    with tempfile.TemporaryDirectory(prefix="quor-agent-test-") as log_dir:
        args = [argv0 or AGENT_BIN, "-ec", "lo", "-log_dir", log_dir] + list(flags)
        r = subprocess.run(args, executable=AGENT_BIN, capture_output=True, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
    return r.returncode, r.stdout, r.stderr


def silent_image_call(channel, release, timeout, metadata=None):
    """An ImageInfer call on `channel` (with `metadata`) that sends no request
    and closes once `release` is set: its status code and details."""
    # The generated stubs are importable once STUBS is on the path.
    import grpc
    import quor_agent_pb2_grpc as rpc

    def nothing():
        release.wait(timeout)
        return
        yield  # a generator that sends no request

    try:
        for _ in rpc.InferServiceStub(channel).ImageInfer(nothing(), timeout=timeout, metadata=metadata):
            pass
        return grpc.StatusCode.OK, ""
    except grpc.RpcError as err:
        return err.code(), err.details()


# ---- pipeline descriptions ---------------------------------------------------

def file_object(url, name, file_name, version="1"):
    return {"name": name, "version": version, "file_name": file_name, "url": url}


def elements(pairs):
    return [{"key": k, "value": str(v)} for k, v in pairs]


def with_encode(pipeline, pairs):
    """`pipeline` (a sample_pipeline of a stream) with an [Encode] stage of
    tag 6 fed by the decode stage, as its stage graph says; `pairs` are the
    stage's keys besides its tag."""
    system = pipeline["graph"]["sections"][0]
    system["elements"] = [e if e["key"] != "graph" else {"key": "graph", "value": e["value"] + "|6(2)"}
                          for e in system["elements"]]
    pipeline["graph"]["sections"].append({"name": "Encode", "elements": elements(list(pairs) + [("tag", 6)])})
    return pipeline


def sample_pipeline(files_url, name="sample", hook="detections", loops=1, frame_bytes=0, image=False,
                    hooks_url=None, extra_section=None, vpp_hook="to_scaler", infer_hook="to_network"):
    """The sample pipeline (scale, infer, generic stage) fed by the generated
    clip (which the agent downloads from `files_url`, a model_server) or,
    with `image`, by images; the generic stage's hook is `hook` of
    agent_hooks.py (its object parameter `frame_bytes`), the scaling and
    inference stages' pre-processing hooks `vpp_hook` and `infer_hook`."""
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
        clip = file_object(files_url + "/media/clip_small.mp4", "clip_small", "clip_small.mp4")
        sections.append({"name": "Decode", "elements": elements([
            ("out", "(176,144,3)"), ("tag", 2), ("thread", 1), ("loop", loops)]),
            "file_elements": [{"key": "url", "file": clip}]})
    sections += [
        {"name": "Vpp", "elements": elements([("mode", 1), ("out", "(0,0,32,32,4)"), ("tag", 3), ("thread", 1)]),
         "py_elements": [hook_element("pre_processing", vpp_hook), hook_element("get_object", "get_object")]},
        {"name": "Inference", "elements": elements([("batch", 1), ("tag", 4), ("thread", 1)]),
         "py_elements": [hook_element("pre_processing", infer_hook), hook_element("get_object", "get_object")],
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

def other_hooks_pipeline(files_url, name="other"):
    """An image pipeline like sample_pipeline's whose hooks are the file
    other_hooks.py of `files_url` under a name of its own, so that it is
    stored and imported apart from agent_hooks.py."""
    other = sample_pipeline(files_url, name=name, image=True, hooks_url=files_url + "/hooks/other_hooks.py")
    for section in other["graph"]["sections"]:
        for element in section.get("py_elements", []):
            element["file"].update(name="other_hooks", file_name="other_hooks.py")
    return other


def png(width, height, seed=0):
    """An RGB PNG of the given size."""
    rows = b"".join(b"\x00" + bytes((x * 7 + y * 3 + seed) % 256 for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def png_1bit(width, height):
    """A black 1-bit greyscale PNG: a few kilobytes whatever its size."""
    rows = (b"\x00" * (1 + (width + 7) // 8)) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 1, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def raw_rgb(width, height, seed=0):
    return bytes((i + seed) % 256 for i in range(width * height * 3))


def write_temp(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# What a running agent (run_agent, hooks_agent) holds, and waiting for it.

# AddressSanitizer keeps freed memory in quarantine (256 MiB by default),
# which would read as memory the agent holds.
ASAN_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=16"}


def handles(agent):
    return len(os.listdir("/proc/%d/fd" % agent.proc.pid))


def rss_mb(agent):
    return agent._status("VmRSS") // 1024


def reset_peak(agent):
    """Starts VmHWM anew from the agent's resident memory now."""
    with open("/proc/%d/clear_refs" % agent.proc.pid, "w") as f:
        f.write("5")


def peak_mb(agent):
    return agent._status("VmHWM") // 1024


def wait_for(condition, timeout=60, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def log_bytes(agent):
    """Bytes the agent has written to its log folder: its glog files and
    its standard error."""
    total = 0
    for name in os.listdir(agent.log_dir):
        path = os.path.join(agent.log_dir, name)
        if os.path.isfile(path) and not os.path.islink(path):
            total += os.path.getsize(path)
    return total
