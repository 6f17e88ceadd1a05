#!/usr/bin/python3
"""Command-line client of quor-agent: one subcommand per RPC.

Every answer (and every message of a stream) is printed on standard output
as one JSON line, with the field names of quor_agent.proto. A call that the
gRPC layer fails prints {"grpc_status": ..., "message": ...} (one that passed
its deadline, 300 s unless --timeout says otherwise, also says so on
standard error; --timeout 0 removes the deadline). Exit status:
0 when every answer is OK; 1 when an answer's status is not OK (the agent
refused, and its message says why); 2 when the call failed at the gRPC
layer, or the command line is wrong; 3 when a file (an image, a request in
JSON, the token file) cannot be read or written, told in one line on
standard error. A stream whose results the agent dropped, or whose images
went unanswered or failed, also exits 1, with a line on standard error saying
how many.

A subcommand's options and arguments may come in any order.

The generated stubs are taken from the folder --stubs names, else from the
one the QUOR_AGENT_PYTHON environment variable names (a folder named so
that holds no stubs is refused, with its name), else from the build trees
of the repository (build-main, build-asan), in that order.

A reader that stops reading (quor_client.py stream-infer ID | head -3) ends
the call: the client cancels it and exits with status 141, as a program
that SIGPIPE ends, without a word.

With authentication on, --token-file names a file holding the session
token: its token is sent with every call, and a token the agent issues is
written into it (mode 0600). Tokens are never printed.
"""
import argparse
import json
import math
import os
import re
import stat
import struct
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN_KEY = "x-pelm-a-session"
IMAGE_FORMATS = ["RGB", "BGR", "RGBA", "BGRA", "JPG", "PNG", "BMP"]  # names of ImageFormat
# Seconds a call may take unless --timeout says otherwise.
DEFAULT_TIMEOUT = 300.0
EXIT_REFUSED, EXIT_CALL_FAILED, EXIT_FILE = 1, 2, 3


class FileProblem(Exception):
    """A file the run needs cannot be read or written: ends the run with one
    line naming the file and the problem."""

    def __init__(self, path, problem):
        super().__init__("%s: %s" % (path, " ".join(str(problem).split())))


def read_file(path, binary=False):
    try:
        with open(path, "rb" if binary else "r") as f:
            return f.read()
    except OSError as err:
        raise FileProblem(path, err.strerror or str(err))
    except UnicodeDecodeError:
        raise FileProblem(path, "is not UTF-8 text")


class IntermixedParser(argparse.ArgumentParser):
    """A subcommand's parser that takes options and positional arguments in
    any order ("restful-infer ID --cb-url URL a.png")."""

    _inner = False

    def parse_known_args(self, args=None, namespace=None):
        # parse_known_intermixed_args calls back here for its two passes.
        if self._inner:
            return super().parse_known_args(args, namespace)
        self._inner = True
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self._inner = False


def stubs_folder(ap, folder):
    """The folder of the generated stubs: the one --stubs or
    QUOR_AGENT_PYTHON names (refused, by its name, when it holds none), else
    the first build tree of the repository that holds them."""
    for given, named in ((folder, "--stubs"), (os.environ.get("QUOR_AGENT_PYTHON"), "QUOR_AGENT_PYTHON")):
        if not given:
            continue
        if not os.path.isdir(given):
            ap.error("%s names no folder: %s" % (named, given))
        if not os.path.isfile(os.path.join(given, "quor_agent_pb2.py")):
            ap.error("%s names %s, which holds no generated stubs (quor_agent_pb2.py): give the agent/python "
                     "folder of a build tree" % (named, given))
        return given
    for tree in ("build-main", "build-asan"):
        candidate = os.path.join(REPO, tree, "agent", "python")
        if os.path.isfile(os.path.join(candidate, "quor_agent_pb2.py")):
            return candidate
    sys.exit("quor_client: the generated stubs (quor_agent_pb2.py) were not found; "
             "build the agent or pass --stubs <folder>")


def load_stubs(folder):
    sys.path.insert(0, folder)
    global pb, rpc, grpc, json_format
    import grpc  # noqa: F401
    from google.protobuf import json_format  # noqa: F401
    import quor_agent_pb2 as pb  # noqa: F401
    import quor_agent_pb2_grpc as rpc  # noqa: F401


class OutputClosed(Exception):
    """Standard output's reader has gone (a pipe into head that has ended)."""


def say(text):
    try:
        print(text, flush=True)
    except BrokenPipeError:
        raise OutputClosed()


def emit(message):
    say(json_format.MessageToJson(message, preserving_proto_field_name=True, indent=None))


def emit_error(err, timeout):
    """Prints a call's gRPC failure; one past the client's deadline also says,
    on standard error, which option sets the deadline."""
    say(json.dumps({"grpc_status": err.code().name, "message": err.details()}))
    if err.code() == grpc.StatusCode.DEADLINE_EXCEEDED and timeout:
        sys.stderr.write("quor_client: the call passed its deadline of %g s (--timeout); give --timeout <seconds> "
                         "for a longer one, or --timeout 0 for none\n" % timeout)


# The largest request the agent receives: one raw image of 8192 x 8192
# pixels at 4 bytes each, and a mebibyte for the other fields.
MAX_REQUEST_BYTES = 8192 * 8192 * 4 + (1 << 20)


class Session:
    """Channel, call options and the token file of one client run."""

    def __init__(self, args):
        options = [("grpc.max_receive_message_length", 64 << 20),
                   ("grpc.max_send_message_length", MAX_REQUEST_BYTES)]
        self.channel = grpc.insecure_channel(args.target, options=options)
        # A call never waits for ever: 0 turns the deadline off.
        self.timeout = args.timeout or None
        self.token_file = args.token_file
        if self.token_file:
            # Checked before the call: a token the agent issues must not be lost.
            folder = os.path.dirname(os.path.abspath(self.token_file))
            if not os.path.isdir(folder):
                raise FileProblem(self.token_file, "its folder %s does not exist" % folder)
            if os.path.isdir(self.token_file):
                raise FileProblem(self.token_file, "is a folder, not a token file")

    def metadata(self):
        if self.token_file and os.path.exists(self.token_file):
            token = read_file(self.token_file).strip()
            if token:
                return [(TOKEN_KEY, token)]
        return []

    def keep_token(self, call):
        """Stores a token the agent issued in the reply's initial metadata."""
        if not self.token_file:
            return
        try:
            md = call.initial_metadata() or []
        except grpc.RpcError:
            return
        for key, value in md:
            if key == TOKEN_KEY and value:
                try:
                    fd = os.open(self.token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, stat.S_IRUSR | stat.S_IWUSR)
                    with os.fdopen(fd, "w") as f:
                        f.write(value)
                except OSError as err:
                    raise FileProblem(self.token_file, "the token cannot be written: %s" % err.strerror)

    def unary(self, method, request):
        try:
            reply, call = method.with_call(request, timeout=self.timeout, metadata=self.metadata())
        except grpc.RpcError as err:
            self.keep_token(err)
            emit_error(err, self.timeout)
            return EXIT_CALL_FAILED
        self.keep_token(call)
        emit(reply)
        return 0 if reply.status.code == pb.ResStatus.OK else EXIT_REFUSED

    def stream(self, method, request, max_results, count_refusals=False, images=0, benchmark=False):
        """Calls a streaming method and prints every message it answers. With
        max_results, the call is cancelled once that many results (states
        SUCCESS or EMPTY, or benchmark records, and with count_refusals the
        answers that refuse a request) have arrived. A stream that lost
        results (the agent's status messages count those it dropped), left
        some of its `images` unanswered or had some of them failed ends with a
        line saying how many and exit status 1, and so does a `benchmark`
        that gave no latency record or whose run failed."""
        call = method(request, timeout=self.timeout, metadata=self.metadata())
        code, seen, dropped, failed, refusal = 0, 0, 0, 0, ""

        try:
            for message in call:
                emit(message)
                dropped += lost_results(message)
                if message.HasField("status") and message.status.code != pb.ResStatus.OK:
                    code = EXIT_REFUSED
                    refusal = refusal or message.status.message
                    # An image the pipeline failed on is answered with its
                    # number and the reason.
                    failed += 1 if images and getattr(message, "infer_results", None) else 0
                    # The failed run's end of stream answers no image.
                    seen += 1 if count_refusals and message.infer_state != pb.STREAM_EOS else 0
                if isinstance(message, pb.BenchmarkRes):
                    seen += 1 if message.latency else 0
                elif message.infer_state in (pb.SUCCESS, pb.EMPTY) and message.status.code == pb.ResStatus.OK:
                    seen += 1
                if max_results and seen >= max_results:
                    call.cancel()
                    break
        except grpc.RpcError as err:
            if err.code() == grpc.StatusCode.CANCELLED and max_results and seen >= max_results:
                return code
            emit_error(err, self.timeout)
            return EXIT_CALL_FAILED
        except OutputClosed:
            # Nobody reads what follows: the call ends here.
            call.cancel()
            raise
        finally:
            self.keep_token(call)
        if dropped:
            sys.stderr.write("quor_client: %d results were dropped by the agent and not received\n" % dropped)
            code = code or EXIT_REFUSED
        if failed:
            sys.stderr.write("quor_client: %d of %d images failed (their answers say why)\n" % (failed, images))
        if benchmark and code:
            sys.stderr.write("quor_client: the benchmark failed: %s\n" % refusal)
        elif benchmark and not seen:
            sys.stderr.write("quor_client: the benchmark gave no latency record\n")
            code = EXIT_REFUSED
        if images and seen < images:
            sys.stderr.write("quor_client: %d of %d images were not answered\n" % (images - seen, images))
            code = code or EXIT_REFUSED
        return code


# How the agent counts what a stream's client did not get, in the status
# message of a response.
LOST_PATTERNS = (re.compile(r"(\d+) results before this one were dropped"),)


def lost_results(message):
    """The results a response says were dropped before it (0 when none)."""
    if not message.HasField("status"):
        return 0
    return sum(int(m.group(1)) for p in LOST_PATTERNS for m in p.finditer(message.status.message))


def read_message(path, message):
    """`message` filled from the JSON in `path` ('-': standard input)."""
    name = "standard input" if path == "-" else path
    text = sys.stdin.read() if path == "-" else read_file(path)
    try:
        return json_format.Parse(text, message)
    except json_format.ParseError as err:
        raise FileProblem(name, "not a %s in JSON: %s" % (message.DESCRIPTOR.name, err))


def image_size(data):
    """(width, height) from a PNG, JPEG or BMP header, or None."""
    if data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) >= 24:
        return struct.unpack(">II", data[16:24])
    if data[:2] == b"BM" and len(data) >= 26:
        w, h = struct.unpack("<ii", data[18:26])
        return w, abs(h)
    if data[:2] == b"\xff\xd8":
        i = 2
        while i + 9 < len(data):
            if data[i] != 0xFF:
                return None
            marker = data[i + 1]
            length = struct.unpack(">H", data[i + 2:i + 4])[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                h, w = struct.unpack(">HH", data[i + 5:i + 9])
                return w, h
            i += 2 + length
    return None


def guess_format(path, data):
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return "PNG"
    if data[:2] == b"\xff\xd8":
        return "JPG"
    if data[:2] == b"BM":
        return "BMP"
    raise FileProblem(path, "not a PNG, JPEG or BMP file; give --format (and --width, --height)")


def build_images(args):
    images = pb.ImageInput()
    for n, path in enumerate(args.files):
        data = read_file(path, binary=True)
        fmt = args.format or guess_format(path, data)
        size = (args.width, args.height) if args.width and args.height else image_size(data)
        if size is None:
            raise FileProblem(path, "its size cannot be told from its header; give --width and --height")
        img = images.images.add()
        img.id = args.first_id + n
        img.name = os.path.basename(path)
        img.format = pb.ImageFormat.Value(fmt)
        img.resolution.width, img.resolution.height = size
        img.size = len(data)
        img.buf.bBuf.value = data
    return images


def stream_input(args):
    s = pb.StreamInput(url=args.url or "", name=args.name or "")
    if args.width and args.height:
        s.resolution.width, s.resolution.height = args.width, args.height
    return s


def callback(args):
    cb = pb.RestfulCB()
    if getattr(args, "cb_url", None):
        cb.url = args.cb_url
    return cb


# The longest deadline: gRPC counts a call's deadline in nanoseconds from
# 1970 in 63 bits (up to the year 2262), and fails at once a call whose
# deadline lies past that. About 31 years.
MAX_TIMEOUT = 10 ** 9


def seconds(text):
    """A --timeout: a number of seconds from 0 (none) to MAX_TIMEOUT."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value) or value < 0 or value > MAX_TIMEOUT:
        raise argparse.ArgumentTypeError("the deadline is a number of seconds from 0 to %d (0: none), not %r"
                                         % (MAX_TIMEOUT, text))
    return value


# The largest values of the request fields the options fill.
MAX_UINT32, MAX_UINT64 = 2 ** 32 - 1, 2 ** 64 - 1


def whole(low, high=None, what="a whole number"):
    """An option's type: a whole number from `low` to `high` (no bound when
    None), refused with its range otherwise."""
    def convert(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or value < low or (high is not None and value > high):
            bound = "from %d to %d" % (low, high) if high is not None else "%d or more" % low
            raise argparse.ArgumentTypeError("%s %s, not %r" % (what, bound, text))
        return value
    return convert


def main():
    ap = argparse.ArgumentParser(description="Client of quor-agent; prints answers as JSON lines.")
    ap.add_argument("--target", default="127.0.0.1:8080", help="agent address, host:port (default %(default)s)")
    ap.add_argument("--stubs", help="folder of the generated quor_agent_pb2*.py")
    ap.add_argument("--token-file", help="file holding the session token (read, and written when one is issued)")
    ap.add_argument("--timeout", type=seconds, default=DEFAULT_TIMEOUT,
                    help="deadline of the call in seconds, from 0 (none) to %d (default %%(default)s)" % MAX_TIMEOUT)
    # Not required here: a word no parser knows is named before a missing
    # subcommand is (below).
    sub = ap.add_subparsers(dest="command", metavar="command", parser_class=IntermixedParser)

    for name, text in (("system-info", "AgentService.SystemInfo: the node's CPUs, memory, GPUs and VPUs"),
                       ("devices-metrics", "AgentService.DevicesMetrics: the devices' current load (usage, "
                                           "frequency, memory, temperature)"),
                       ("agent-status", "AgentService.AgentStatus: the agent's id, version and state")):
        p = sub.add_parser(name, help=text, description=text)
        p.add_argument("--id", default="", help="the request's id field (default: empty); the agent does not "
                                                "read it, and answers alike whatever it is")
    pipeline_id = "the pipeline's id, as Create answered it (<agent id>-<number>)"
    text = "PipelineService.PipelineStatus: a pipeline's state"
    p = sub.add_parser("pipeline-status", help=text, description=text)
    p.add_argument("id", help=pipeline_id)
    text = "PipelineService.Create from a PipelineCreateReq in JSON ('-': stdin)"
    p = sub.add_parser("create", help=text, description=text)
    p.add_argument("request", help="file of the PipelineCreateReq in JSON, or '-' for standard input (as "
                                   "samples/configs/agent_stream.json)")
    text = "PipelineService.Unload: stops a pipeline and unloads it"
    p = sub.add_parser("unload", help=text, description=text)
    p.add_argument("id", help=pipeline_id)
    pixels = "a number of pixels"

    def size_args(p, what, without=""):
        for name, other in (("width", "height"), ("height", "width")):
            p.add_argument("--" + name, type=whole(1, MAX_UINT32, pixels),
                           help="%s of %s in pixels, 1 to %d; goes with --%s%s" % (name, what, MAX_UINT32, other,
                                                                                 without))

    def stream_args(p):
        p.add_argument("--url", help="the stream's url (rtmp://...; it names the session's stream, the pipeline "
                                     "reads its own [Decode] or [Demux] url)")
        p.add_argument("--name", help="the stream's name")
        size_args(p, "the stream")

    def first_id_arg(p):
        p.add_argument("--first-id", type=whole(0, MAX_UINT64), default=0,
                       help="id of the first image, 0 to %d; the others follow it (default 0)" % MAX_UINT64)

    def max_results_arg(p, what, default):
        p.add_argument("--max-results", type=whole(0), default=0,
                       help="cancel the call after this many %s, 0 or more (default 0: %s)" % (what, default))

    def image_args(p):
        p.add_argument("--format", choices=IMAGE_FORMATS,
                       help="the images' format (default: told from each file's first bytes: PNG, JPG or BMP)")
        size_args(p, "every image", " (without them: read from each file's header)")
        first_id_arg(p)

    text = "InferService.StreamInfer: streams a created pipeline's results"
    p = sub.add_parser("stream-infer", help=text, description=text)
    p.add_argument("id", help=pipeline_id)
    stream_args(p)
    max_results_arg(p, "results", "until the stream ends")
    text = "InferService.ImageInfer: one request per image file"
    p = sub.add_parser("image-infer", help=text, description=text)
    p.add_argument("id", help=pipeline_id)
    p.add_argument("files", nargs="+", help="image files, PNG, JPEG or BMP (or raw, with --format and the size)")
    image_args(p)
    max_results_arg(p, "results", "one for each image")
    text = "InferService.RestfulInfer; results go to --cb-url"
    p = sub.add_parser("restful-infer", help=text, description=text)
    p.add_argument("id", help=pipeline_id)
    p.add_argument("--cb-url", required=True, help="the receiver's http:// or https:// URL: results are posted "
                                                   "to <url>/metadata/<number>")
    p.add_argument("files", nargs="*", help="image files (without them: stream inference)")
    p.add_argument("--url", help="the stream's url, without image files")
    p.add_argument("--name", help="the stream's name, without image files")
    size_args(p, "the stream or every image", " (without them, an image's size is read from its header)")
    p.add_argument("--format", choices=IMAGE_FORMATS,
                   help="the images' format (default: told from each file's first bytes: PNG, JPG or BMP)")
    first_id_arg(p)
    text = ("PipelineInferService.StreamInfer from a PipelineInferenceReq in JSON ('-': stdin): {\"pipeline\": "
            "<as create takes it>, \"infer_data\": {\"stream\": {\"url\": \"rtmp://...\"}}}; the agent runs a "
            "temporary pipeline, streams its results and unloads it")
    p = sub.add_parser("pipeline-infer", help=text, description=text)
    p.add_argument("request", help="file of the PipelineInferenceReq in JSON, or '-' for standard input (as "
                                   "samples/configs/agent_infer.json)")
    max_results_arg(p, "results", "until the stream ends")
    text = ("MicroBenchmark.DoBenchmark from a BenchmarkReq in JSON ('-': stdin), of pipeline-infer's form; prints "
            "the frames a second of every stage every 5 s and at the end of the run; exits 1 when the run failed or "
            "gave no record")
    p = sub.add_parser("benchmark", help=text, description=text)
    p.add_argument("request", help="file of the BenchmarkReq in JSON, or '-' for standard input (as "
                                   "samples/configs/agent_bench.json)")
    max_results_arg(p, "latency records", "until the run ends")

    args, unknown = ap.parse_known_args()
    if unknown:
        ap.error("unrecognized arguments: %s" % " ".join(unknown))
    if args.command is None:
        ap.error("the following arguments are required: command")
    command = sub.choices[args.command]
    # What the options give together, checked before any call.
    if (getattr(args, "width", None) is None) != (getattr(args, "height", None) is None):
        command.error("--width and --height go together: give both, or neither")
    files = getattr(args, "files", None)
    if files and args.first_id + len(files) - 1 > MAX_UINT64:
        command.error("--first-id %d leaves no id for the last of the %d images: the ids go up to %d"
                      % (args.first_id, len(files), MAX_UINT64))
    load_stubs(stubs_folder(ap, args.stubs))
    s = Session(args)
    agent = rpc.AgentServiceStub(s.channel)
    pipelines = rpc.PipelineServiceStub(s.channel)
    infer = rpc.InferServiceStub(s.channel)
    c = args.command

    if c == "system-info":
        return s.unary(agent.SystemInfo, pb.SystemInfoReq(id=args.id))
    if c == "devices-metrics":
        return s.unary(agent.DevicesMetrics, pb.DeviceMetricsReq(id=args.id))
    if c == "agent-status":
        return s.unary(agent.AgentStatus, pb.AgentStatusReq(id=args.id))
    if c == "pipeline-status":
        return s.unary(pipelines.PipelineStatus, pb.PipelineStatusReq(id=args.id))
    if c == "create":
        return s.unary(pipelines.Create, read_message(args.request, pb.PipelineCreateReq()))
    if c == "unload":
        return s.unary(pipelines.Unload, pb.PipelineUnloadReq(id=args.id))
    if c == "stream-infer":
        req = pb.InferenceReq(id=args.id)
        req.infer_data.stream.CopyFrom(stream_input(args))
        return s.stream(infer.StreamInfer, req, args.max_results)
    if c == "image-infer":
        images = build_images(args)
        requests = []
        for img in images.images:
            req = pb.InferenceReq(id=args.id)
            req.infer_data.images.images.add().CopyFrom(img)
            requests.append(req)
        # The requests are sent and the sending side closed; the agent keeps
        # the call open until the pipeline ends, so the client ends it once
        # every image has its answer (a result, or a refusal with its
        # reason). A session the agent ends early ends the call.
        return s.stream(infer.ImageInfer, iter(requests), args.max_results or len(requests), count_refusals=True,
                        images=0 if args.max_results else len(requests))
    if c == "restful-infer":
        req = pb.InferenceReq(id=args.id)
        req.infer_data.infer_cb.CopyFrom(callback(args))
        if args.files:
            req.infer_data.images.CopyFrom(build_images(args))
        else:
            req.infer_data.stream.CopyFrom(stream_input(args))
        return s.unary(infer.RestfulInfer, req)
    if c == "pipeline-infer":
        req = read_message(args.request, pb.PipelineInferenceReq())
        return s.stream(rpc.PipelineInferServiceStub(s.channel).StreamInfer, req, args.max_results)
    if c == "benchmark":
        req = read_message(args.request, pb.BenchmarkReq())
        return s.stream(rpc.MicroBenchmarkStub(s.channel).DoBenchmark, req, args.max_results, benchmark=True)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except FileProblem as problem:
        print("quor_client: %s" % problem, file=sys.stderr, flush=True)
        sys.exit(EXIT_FILE)
    except KeyboardInterrupt:
        sys.exit(130)
    except OutputClosed:
        # What Python would still flush to the closed pipe goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(141)
