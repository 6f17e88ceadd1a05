"""Downloads and storage of the running agent: a slow download holds no
other client up, a refused Create takes back what it fetched, and storage
keeps to its bounds, what pipelines encode included. What storage holds is read from the storage folder on
disk."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
from limits_test import RawServer  # noqa: E402

MAX_MB = 2
MAX_ENTRIES = 60


def entries(folder):
    """(bytes of all files, files and folders) under `folder`."""
    size, count = 0, 0
    for parent, dirs, names in os.walk(folder):
        count += len(dirs) + len(names)
        size += sum(os.lstat(os.path.join(parent, n)).st_size for n in names)
    return size, count


def with_data(pipeline, files):
    """`pipeline` with `files` (file objects) as dependency files."""
    generic = next(s for s in pipeline["graph"]["sections"] if s["name"] == "Generic")
    generic["depend_files"] = [{"key": "data%d" % i, "file": f} for i, f in enumerate(files)]
    return pipeline


def message(result):
    return result.first.get("status", {}).get("message", "")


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
        self.assertLessEqual(entries(self.agent.storage)[0], MAX_MB << 20)
        self.assertFalse(os.path.exists(os.path.join(self.agent.storage, "big")))
        # Entries: many small files, each in folders of its own.
        for i in range(MAX_ENTRIES):
            self.files.files["/data/tiny%d" % i] = b"x"
        tiny = [h.file_object(self.files.url + "/data/tiny%d" % i, "tiny%d" % i, "t.bin") for i in range(MAX_ENTRIES)]
        before = entries(self.agent.storage)
        r = self.agent.create(with_data(h.sample_pipeline(self.files.url, name="tiny"), tiny))
        self.assertEqual(r.code(), "INVALID_REQ", r)
        self.assertIn("-storage_max_entries", message(r))
        self.assertEqual(entries(self.agent.storage), before)
        self.assertLessEqual(before[1], MAX_ENTRIES)
        # Within the bounds all is as before.
        r = self.agent.create(h.sample_pipeline(self.files.url, name="within"))
        self.assertEqual(r.code(), "OK", r)
        self.agent.client("unload", r.first["pipeline"]["id"])

    def test_an_encode_output_stops_at_the_storage_bound(self):
        """An output counts as it is written: at -storage_max_mb the run fails
        with the reason and the file grows no further."""
        pipeline = h.sample_pipeline(self.files.url, name="flood", loops=10)
        pipeline["graph"]["sections"][0]["elements"] = [
            e if e["key"] != "graph" else {"key": "graph", "value": "5(4(3(2)))|6(2)"}
            for e in pipeline["graph"]["sections"][0]["elements"]]
        pipeline["graph"]["sections"].append({"name": "Encode", "elements": h.elements(
            [("url", "out.mp4"), ("width", 1280), ("height", 720), ("bitrate", 80000000), ("tag", 6),
             ("thread", 1)])})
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
