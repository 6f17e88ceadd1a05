"""Downloads and storage of the running agent: a slow download holds no
other client up, a refused Create takes back what it fetched, storage
keeps to its bounds, what pipelines encode included, one client to its
share of them, and successful calls write little to the log. What storage
holds is read from the storage folder on disk, what the log holds from the
log folder."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import h2_client as h2  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import quor_agent_pb2_grpc as rpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from agent_harness import log_bytes, wait_for  # noqa: E402
from limits_test import RawServer  # noqa: E402

MAX_MB = 2
MAX_ENTRIES = 400
# Files an operator put in storage, counting against no client's share: the
# tests' clients have 60 entries left in all.
PREFILLED = MAX_ENTRIES - 60
CREATE = "/quor.grpcService.PipelineService/Create"
UNLOAD = "/quor.grpcService.PipelineService/Unload"


def entries(folder):
    """(bytes of all files, files and folders) under `folder`."""
    size, count = 0, 0
    for parent, dirs, names in os.walk(folder):
        count += len(dirs) + len(names)
        size += sum(os.lstat(os.path.join(parent, n)).st_size for n in names)
    return size, count


def with_data(pipeline, files):
    """`pipeline` with `files` (file objects) as files it names that no
    stage reads (file elements of keys no stage takes)."""
    generic = next(s for s in pipeline["graph"]["sections"] if s["name"] == "Generic")
    generic["file_elements"] = [{"key": "data%d" % i, "file": f} for i, f in enumerate(files)]
    return pipeline


def message(result):
    return result.first.get("status", {}).get("message", "")


def create_request(pipeline):
    return json_format.ParseDict({"pipeline": pipeline}, pb.PipelineCreateReq())


def unary(connection, path, request, reply_type):
    """A unary call on a raw connection (its own client address): the reply."""
    stream = connection.open(path)
    payload = request.SerializeToString()
    connection.send(stream, h2.message(len(payload)) + payload, end=True)
    fields, _ = connection.wait_end(stream)
    data = connection.data.get(stream, b"")
    if fields.get("grpc-status") != "0" or len(data) < 5:
        raise AssertionError("%s failed: %s" % (path, fields))
    return reply_type.FromString(data[5:])


class StorageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        try:
            cls.agent = h.hooks_agent(cls.files, "-storage_max_mb", str(MAX_MB),
                                      "-storage_max_entries", str(MAX_ENTRIES))
        except BaseException:
            cls.files.close()
            raise
        prefill = os.path.join(cls.agent.storage, "prefill")
        os.makedirs(prefill)
        for i in range(PREFILLED - 1):
            open(os.path.join(prefill, str(i)), "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def test_a_trickling_download_holds_no_other_create_in_its_folder_up(self):
        slow = RawServer()  # two bytes a second
        try:
            result = {}
            trickling = with_data(h.sample_pipeline(self.files.url, name="slow"),
                                  [h.file_object(slow.url + "/slow.bin", "shared_folder", "slow.bin")])
            creator = threading.Thread(
                target=lambda: result.update(r=self.agent.create(trickling, call_timeout=60)))
            creator.start()
            self.assertTrue(slow.accepted.wait(60))
            self.files.files["/data/fast.bin"] = b"fast"
            fast = self.agent.create(with_data(h.sample_pipeline(self.files.url, name="fast"),
                                               [h.file_object(self.files.url + "/data/fast.bin", "shared_folder",
                                                              "fast.bin")]))
            self.assertEqual(fast.code(), "OK", fast)
            self.assertTrue(creator.is_alive(), "the other Create did not wait for the trickling download")
            self.agent.client("unload", fast.first["pipeline"]["id"])
            slow.stopping.set()  # the download then sees no byte; the call's deadline ends it at the latest
            creator.join(120)
            self.assertNotEqual(result["r"].code(), "OK", result["r"])
            self.assertFalse(any("slow.bin" in n for n in os.listdir(
                os.path.join(self.agent.storage, "shared_folder/1/v_shared_folder_1"))))
        finally:
            slow.close()

    def test_a_refused_create_removes_what_it_fetched(self):
        for i in range(4):
            self.files.files["/data/part%d.bin" % i] = bytes(64 << 10)
        before = entries(self.agent.storage)
        parts = [h.file_object(self.files.url + "/data/part%d.bin" % i, "part%d" % i, "part.bin") for i in range(4)]
        parts.append(h.file_object(self.files.url + "/data/missing.bin", "part4", "part.bin"))
        r = self.agent.create(with_data(h.sample_pipeline(self.files.url, name="partial"), parts))
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertEqual(len(self.files.recorded("GET", "/data/part")), 4)
        left = [name for name in os.listdir(self.agent.storage) if name.startswith("part")]
        self.assertEqual(left, [])
        self.assertEqual(entries(self.agent.storage), before)

    def test_storage_keeps_to_its_bounds(self):
        # Bytes: a file that would take storage past -storage_max_mb.
        self.files.files["/data/big.bin"] = bytes((MAX_MB << 20) + 1)
        r = self.agent.create(with_data(h.sample_pipeline(self.files.url, name="big"),
                                        [h.file_object(self.files.url + "/data/big.bin", "big", "big.bin")]))
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertIn("-storage_max_mb", message(r))
        # Storage's room made the cut, and the refusal says so in its own
        # words, not those of -download_max_mb.
        self.assertIn("the file is larger than the room storage had left", message(r))
        self.assertNotIn("download limit", message(r))
        self.assertLessEqual(entries(self.agent.storage)[0], MAX_MB << 20)
        self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "big")))
        # Entries: many small files, each in folders of its own, past
        # what storage may still take (within the client's share).
        for i in range(12):
            self.files.files["/data/tiny%d" % i] = b"x"
        tiny = [h.file_object(self.files.url + "/data/tiny%d" % i, "tiny%d" % i, "t.bin") for i in range(12)]
        before = entries(self.agent.storage)
        r = self.agent.create(with_data(h.sample_pipeline(self.files.url, name="tiny"), tiny))
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertIn("past its bound of %d (-storage_max_entries)" % MAX_ENTRIES, message(r))
        self.assertEqual(entries(self.agent.storage), before)
        self.assertLessEqual(before[1], MAX_ENTRIES)
        # Within the bounds all is as before.
        r = self.agent.create(h.sample_pipeline(self.files.url, name="within"))
        self.assertEqual(r.code(), "OK", r)
        self.agent.client("unload", r.first["pipeline"]["id"])

    def test_an_encode_output_stops_at_the_storage_bound(self):
        """An output counts as it is written: at -storage_max_mb the run fails
        with the reason and the file grows no further."""
        pipeline = h.with_encode(h.sample_pipeline(self.files.url, name="flood", loops=10),
                                 [("url", "out.mp4"), ("width", 1280), ("height", 720), ("bitrate", 80000000),
                                  ("thread", 1)])
        r = self.agent.create(pipeline)
        self.assertEqual(r.code(), "OK", r)
        public_id = r.first["pipeline"]["id"]
        try:
            run = self.agent.client("stream-infer", public_id, timeout=600)
            reasons = " ".join(line.get("status", {}).get("message", "") for line in run.lines)
            self.assertIn("out.mp4 may not grow", reasons, run.lines[-1:])
            self.assertIn("-storage_max_mb", reasons, run.lines[-1:])
            self.assertLessEqual(entries(self.agent.storage)[0], MAX_MB << 20)
            # A failed encode leaves no video, and storage has its room back.
            self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "flood", "1", "out.mp4")))
            again = self.agent.create(h.sample_pipeline(self.files.url, name="after"))
            self.assertEqual(again.code(), "OK", again)
            self.agent.client("unload", again.first["pipeline"]["id"])
        finally:
            self.agent.client("unload", public_id)


class StorageShareTest(unittest.TestCase):
    MAX_ENTRIES = 120
    SHARE = MAX_ENTRIES // 4  # one client's

    @classmethod
    def setUpClass(cls):
        cls.files = h.model_server()
        try:
            cls.agent = h.hooks_agent(cls.files, "-storage_max_entries", str(cls.MAX_ENTRIES))
        except BaseException:
            cls.files.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.files.close()

    def test_one_client_holds_its_share_of_the_entries(self):
        """A client whose Creates keep leaving configuration files fills its
        own share of the entries, not the others'; its refusal names paths in
        storage, not where storage lies on the host."""
        pipeline = create_request(h.sample_pipeline(self.files.url, name="share", image=True))
        one = h2.Connection(self.agent.port, source="127.0.4.1")
        other = h2.Connection(self.agent.port, source="127.0.4.2")
        try:
            refusal = None
            for _ in range(self.SHARE):
                reply = unary(one, CREATE, pipeline, pb.PipelineCreateRes)
                if reply.status.code != pb.ResStatus.OK:
                    refusal = reply.status
                    break
                unary(one, UNLOAD, pb.PipelineUnloadReq(id=reply.pipeline.id), pb.PipelineUnloadRes)
            self.assertIsNotNone(refusal, "one client filled more than its share")
            self.assertEqual(refusal.code, pb.ResStatus.INVALID_REQ, refusal)
            self.assertIn("past its share of %d (1/4 of -storage_max_entries %d" % (self.SHARE, self.MAX_ENTRIES),
                          refusal.message)
            self.assertIn(" share/1/", refusal.message)
            self.assertNotIn(self.agent.work, refusal.message)
            self.assertLessEqual(entries(self.agent.storage)[1], self.MAX_ENTRIES)
            # Another client is served.
            reply = unary(other, CREATE, pipeline, pb.PipelineCreateRes)
            self.assertEqual(reply.status.code, pb.ResStatus.OK, reply)
            unary(other, UNLOAD, pb.PipelineUnloadReq(id=reply.pipeline.id), pb.PipelineUnloadRes)
            # Files an operator removes count no more: the client is served
            # again once the agent has looked for its files anew.
            folder = os.path.join(self.agent.storage, "share", "1")
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))

            def served():
                reply = unary(one, CREATE, pipeline, pb.PipelineCreateRes)
                if reply.status.code == pb.ResStatus.OK:
                    unary(one, UNLOAD, pb.PipelineUnloadReq(id=reply.pipeline.id), pb.PipelineUnloadRes)
                return reply.status.code == pb.ResStatus.OK
            self.assertTrue(wait_for(served, 60, step=0.5))
        finally:
            one.close()
            other.close()


class SuccessfulCallsTest(unittest.TestCase):
    """Successful calls write a bounded number of log lines: one client
    looping Create and Unload writes a few lines of each kind every ten
    seconds, and a count of the rest."""

    PAIRS = 300
    # What the lines of one interval (10 s) of this loop take, in the log
    # file and on standard error together: about 8 KiB.
    INTERVAL_BYTES = 16 * 1024

    def test_create_and_unload_pairs_write_little_to_the_log(self):
        with h.model_server() as files, h.hooks_agent(files) as agent:
            request = create_request(h.sample_pipeline(files.url, image=True))
            with grpc.insecure_channel(agent.target) as channel:
                pipelines = rpc.PipelineServiceStub(channel)
                before = log_bytes(agent)
                started = time.monotonic()
                for _ in range(self.PAIRS):
                    reply = pipelines.Create(request, timeout=120)
                    self.assertEqual(reply.status.code, pb.ResStatus.OK, reply)
                    reply = pipelines.Unload(pb.PipelineUnloadReq(id=reply.pipeline.id), timeout=60)
                    self.assertEqual(reply.status.code, pb.ResStatus.OK, reply)
                took = time.monotonic() - started
            # A few lines of each kind in every interval the loop spanned, and
            # the count of an interval that has ended; in full, about 10 KiB
            # a pair.
            grown = log_bytes(agent) - before
            self.assertLess(grown, self.INTERVAL_BYTES * (int(took / 10) + 2),
                            "%d successful Create and Unload pairs in %.0f s added %d bytes to the log: their "
                            "lines are not bounded to a few of each kind every 10 s" % (self.PAIRS, took, grown))
            # The lines of a kind past the first few are counted, and the
            # count is logged once their interval is over.
            self.assertTrue(wait_for(lambda: "more lines of pipelines created in the last" in agent.log_text(), 40),
                            "no count of the Create lines left out was logged")


if __name__ == "__main__":
    unittest.main(verbosity=2)
