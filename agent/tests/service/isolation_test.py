"""Clients of one running agent (with -auth) against each other and against
the host: a model file cannot take the agent down, a pipeline reads only
network streams and the files its own request brought, a stored file
serves only requests that name its origin, and an output belongs to one
live pipeline. A downloaded file is read as itself only (no playlist), and
a stream URL carries no option that changes what the agent buffers or
listens on. Client A's origin is one loopback file server, client B's
another."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402

import onnx  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402


def onnx_model(dims, raw):
    """A network whose one initializer declares `dims` floats and holds the
    bytes `raw`."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3, 4, 4])
    w = TensorProto()
    w.name, w.data_type = "w", TensorProto.FLOAT
    w.dims.extend(dims)
    w.raw_data = raw
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g", [x], [y], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    return model.SerializeToString()


def with_model(pipeline, file_object):
    for section in pipeline["graph"]["sections"]:
        for element in section.get("file_elements", []):
            if element["key"] in ("model", "weight"):
                element["file"] = file_object
    return pipeline


def section_named(pipeline, name):
    return next(s for s in pipeline["graph"]["sections"] if s["name"] == name)


def message(result):
    return result.first.get("status", {}).get("message", "")


class PlaylistServer(h.TcpServer):
    """Answers every TCP connection with `data` and closes it."""

    def __init__(self, data):
        super().__init__(lambda conn: conn.sendall(data))
        self.url = "tcp://127.0.0.1:%d" % self.port


class IsolationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="agentisolation")
        cls.files = h.model_server()
        cls.other = h.HttpServer()
        cls.auth = h.AuthService()
        cls.tokens = {}
        try:
            cls.agent = h.hooks_agent(cls.files, "-auth", "-auth_url", cls.auth.url)
        except BaseException:
            cls.auth.close()
            cls.other.close()
            cls.files.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.auth.close()
        cls.other.close()
        cls.files.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def token(self, client):
        """The token file of client `client` (made on first use; the agent
        has the auth service issue the token)."""
        if client not in self.tokens:
            path = os.path.join(self.tmp, "token-" + client)
            open(path, "w").close()
            self.tokens[client] = path
        return self.tokens[client]

    # The calls go through the stubs (a client process each would take most
    # of the suite's time under the sanitizers), with the client's token.
    def stubs(self, client):
        return h.StubClient(self.agent.target, token_file=self.token(client))

    def create(self, client, pipeline):
        return self.stubs(client).create(pipeline)

    def unload(self, client, result):
        r = self.stubs(client).unload(result.first["pipeline"]["id"])
        self.assertEqual(r.code(), "OK", r)

    def stream(self, client, result):
        return self.stubs(client).stream_infer(result.first["pipeline"]["id"])

    def stored(self, *parts):
        with open(os.path.join(self.agent.storage, *parts), "rb") as f:
            return f.read()

    def test_a_hostile_model_is_refused_and_the_agent_stays_up(self):
        self.other.files["/m/short.onnx"] = onnx_model([8, 3, 4096, 4096], bytes(432))
        self.other.files["/m/huge.onnx"] = onnx_model([1000, 1000, 216000], bytes(432))  # 864 GB of floats
        for kind, declared in (("short", "1610612736 bytes"), ("huge", "864000000000 bytes")):
            with self.subTest(kind):
                model = h.file_object(self.other.url + "/m/%s.onnx" % kind, "hostile_" + kind, "m.onnx")
                r = self.create("B", with_model(h.sample_pipeline(self.files.url, name="hostile"), model))
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn("declares", message(r))
                self.assertIn(declared + ") but holds 432 bytes", message(r))
                self.assertIsNone(self.agent.proc.poll(), "the agent ended")
                self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "hostile_" + kind)))
        # Everybody else goes on.
        r = self.create("A", h.sample_pipeline(self.files.url, name="after_hostile"))
        self.assertEqual(r.code(), "OK", r)
        self.assertEqual(len(self.stream("A", r).results()), h.CLIP_FRAMES)
        self.unload("A", r)

    def test_inputs_stay_inside_what_the_request_may_read(self):
        own = os.path.join(self.agent.storage, "clip_small/1/v_clip_small_1/clip_small.mp4")
        for url in ("concat:%s|subfile,,start,0,end,1024,,:/etc/passwd" % own, "/etc/shadow", "file:/etc/passwd",
                    "pipe:0", "data:text/plain;base64,QQ==", "crypto:" + own,
                    os.path.join(h.FIXTURES, "clip_small.mp4")):
            with self.subTest(url):
                pipeline = h.sample_pipeline(self.files.url, name="inputs")
                section_named(pipeline, "Decode")["elements"].append({"key": "url", "value": url})
                r = self.create("A", pipeline)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn("Refused input", message(r))
        # A network stream is read where it points.
        pipeline = h.sample_pipeline(self.files.url, name="network_input")
        decode = section_named(pipeline, "Decode")
        decode.pop("file_elements")
        decode["elements"].append({"key": "url", "value": self.files.url + "/media/clip_small.mp4"})
        r = self.create("A", pipeline)
        self.assertEqual(r.code(), "OK", r)
        self.assertEqual(len(self.stream("A", r).results()), h.CLIP_FRAMES)
        self.unload("A", r)
        # A playlist on a network stream cannot lead to a local file.
        playlist = PlaylistServer(("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\nfile://%s\n"
                                   "#EXT-X-ENDLIST\n" % os.path.join(h.FIXTURES, "clip_small.mp4")).encode())
        try:
            decode["elements"][-1]["value"] = playlist.url
            r = self.create("A", pipeline)
            self.assertEqual(r.code(), "OK", r)
            self.assertEqual(self.stream("A", r).results(), [])
            self.unload("A", r)
        finally:
            playlist.close()

    def test_a_downloaded_playlist_opens_no_further_file(self):
        # B's own clip in storage, a host file and a file: URL: none of them
        # may reach A's pipeline through a list A had the agent download.
        victim = h.sample_pipeline(self.files.url, name="victim")
        section_named(victim, "Decode")["file_elements"][0]["file"] = h.file_object(
            self.files.url + "/media/clip_small.mp4", "b_clip", "b_clip.mp4")
        b = self.create("B", victim)
        self.assertEqual(b.code(), "OK", b)
        self.addCleanup(self.unload, "B", b)
        theirs = os.path.join(self.agent.storage, "b_clip/1/v_b_clip_1/b_clip.mp4")
        self.assertTrue(os.path.exists(theirs))
        host = os.path.join(h.FIXTURES, "clip_small.mp4")
        entries = [host, "file:" + host, theirs]
        lists = [
            ("list.m3u8", "hls", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n" +
             "".join("#EXTINF:2.0,\n%s\n" % e for e in entries) + "#EXT-X-ENDLIST\n"),
            ("list.ffconcat", "concat", "ffconcat version 1.0\n" + "".join("file '%s'\n" % e for e in entries)),
            ("list.mpd", "dash",
             '<?xml version="1.0"?>\n<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" '
             'profiles="urn:mpeg:dash:profile:isoff-on-demand:2011" mediaPresentationDuration="PT2S" '
             'minBufferTime="PT1S"><Period>' + "".join(
                 '<AdaptationSet mimeType="video/mp4"><Representation id="%d" bandwidth="100000">'
                 "<BaseURL>%s</BaseURL></Representation></AdaptationSet>" % (i, e) for i, e in enumerate(entries)) +
             "</Period></MPD>\n"),
        ]
        for file_name, reader, text in lists:
            with self.subTest(file_name):
                self.other.files["/p/" + file_name] = text.encode()
                pipeline = h.sample_pipeline(self.files.url, name="playlist")
                section_named(pipeline, "Decode")["file_elements"][0]["file"] = h.file_object(
                    self.other.url + "/p/" + file_name, "playlist_" + reader, file_name)
                r = self.create("A", pipeline)
                reason = 'FFmpeg\'s "%s" reader' % reader
                if r.code() != "OK":
                    self.assertIn(reason, message(r))
                    continue
                stream = self.stream("A", r)
                self.unload("A", r)
                self.assertEqual(stream.results(), [], stream)
                self.assertEqual(stream.lines[-1].get("status", {}).get("code"), "INTERNAL_ERROR", stream)
                self.assertIn(reason, stream.lines[-1]["status"]["message"])

    def test_a_stream_url_carries_no_option_that_changes_the_agent(self):
        port = h.free_port()

        def create(url):
            pipeline = h.sample_pipeline(self.files.url, name="options")
            decode = section_named(pipeline, "Decode")
            decode.pop("file_elements")
            decode["elements"].append({"key": "url", "value": url})
            return self.create("A", pipeline)
        for url, option in (("udp://127.0.0.1:%d?fifo_size=5000000" % port, "fifo_size"),
                            ("udp://127.0.0.1:%d?connect=1&buffer_size=100000000" % port, "buffer_size"),
                            ("udp://127.0.0.1:%d?reuse=1" % port, "reuse"),
                            ("udp://127.0.0.1:%d?localport=%d" % (port, port + 1), "localport"),
                            ("tcp://0.0.0.0:%d?listen=1" % port, "listen"),
                            ("tcp://127.0.0.1:%d?timeout=5000000&listen" % port, "listen"),
                            ("tcp://127.0.0.1:%d?local_addr=0.0.0.0" % port, "local_addr"),
                            ("rtsp://127.0.0.1:%d/live?tcp&multicast" % port, "multicast")):
            with self.subTest(url):
                r = create(url)
                self.assertEqual(r.code(), "INVALID_REQ", r)
                self.assertIn("Refused input", message(r))
                self.assertIn('carries the option "%s"' % option, message(r))
        # What changes only how the agent's own connection is read passes,
        # and an http query is the server's.
        for url in ("tcp://127.0.0.1:%d?timeout=5000000" % port, "udp://127.0.0.1:%d?connect=1" % port,
                    "rtsp://127.0.0.1:%d/live?tcp&token=abc" % port, self.files.url + "/media/clip_small.mp4?listen=1"):
            with self.subTest(url):
                r = create(url)
                self.assertEqual(r.code(), "OK", r)
                self.unload("A", r)

    def test_a_stored_file_serves_only_requests_that_name_its_origin(self):
        self.other.files["/m/labels.onnx"] = b"B's labels 666"
        shared = ("shared_model", "1", "m.onnx")
        # B holds the name, version and file name with its own file, in a
        # live pipeline.
        mine = h.sample_pipeline(self.files.url, name="client_b")
        section_named(mine, "Generic")["file_elements"] = [
            {"key": "labels", "file": h.file_object(self.other.url + "/m/labels.onnx", *shared[:1], shared[2])}]
        b = self.create("B", mine)
        self.assertEqual(b.code(), "OK", b)
        # A names its own origin for that file: it does not get B's, nor
        # replaces it under B's pipeline.
        model = h.file_object(self.files.url + "/models/tiny_detect.onnx", *shared[:1], shared[2])
        a_pipeline = with_model(h.sample_pipeline(self.files.url, name="client_a"), model)
        a = self.create("A", a_pipeline)
        self.assertEqual(a.code(), "INVALID_REQ", a)
        self.assertIn("not replaced under them", message(a))
        self.assertEqual(self.stored("shared_model/1/v_shared_model_1/m.onnx"), b"B's labels 666")
        # Once B's pipeline is gone, A's request gets A's file.
        self.unload("B", b)
        a = self.create("A", a_pipeline)
        self.assertEqual(a.code(), "OK", a)
        self.assertEqual(self.stored("shared_model/1/v_shared_model_1/m.onnx"), self.files.files["/models/tiny_detect.onnx"])
        record = self.stored("shared_model/1/v_shared_model_1/m.onnx:origin").decode()
        self.assertEqual(record.split("\n")[0], model["url"], record)
        self.unload("A", a)

    def test_an_output_belongs_to_one_live_pipeline(self):
        def encoding():
            return h.with_encode(h.sample_pipeline(self.files.url, name="shared_out"), [("url", "out.mp4")])
        a = self.create("A", encoding())
        self.assertEqual(a.code(), "OK", a)
        b = self.create("B", encoding())
        self.assertEqual(b.code(), "INVALID_REQ", b)
        self.assertIn("an output belongs to one pipeline", message(b))
        self.unload("A", a)
        b = self.create("B", encoding())
        self.assertEqual(b.code(), "OK", b)
        self.unload("B", b)


if __name__ == "__main__":
    unittest.main(verbosity=2)
