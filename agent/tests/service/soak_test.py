"""Soak: the running agent creates, streams and unloads 50 pipelines in a
row (through the generated stubs, each call on a connection of its own as
each run of the client has: a client process a call would take most of the
test's time under the sanitizers), and its thread count and resident memory
come back to where they stood once the first pipelines had made what the
agent makes only once (pipeline manager, device monitors, the Python interpreter, gRPC's
threads). So do its threads after pipelines whose hook files are new each
time and hold 20 MiB each (a client that versions its hooks), whose modules
are freed with their pipeline (counted by the modules themselves: the C
library's arenas keep freed 20 MiB blocks for a while), and after
pipelines whose hook import never returns, which keep one thread each and
no pipeline slot, and after pipelines whose hook modules stay alive once
released (an atexit function, a thread), load a compiled module, read a
data file and import NumPy: one copy of each hook file's modules lives on,
taken back by each pipeline of it (module_soak.py runs it at length by
hand).

Margins: the thread count may end at most THREAD_MARGIN (3) above that
starting level (gRPC grows and shrinks its own pool); resident memory at
most RSS_MARGIN_KB (32 MiB, about a sixth of the agent's resident size
under AddressSanitizer) above it, which a thread or a megabyte kept per
pipeline exceeds well before the 50th. Under AddressSanitizer resident
memory still creeps up by some 10 MiB over the 40 pipelines measured, most
of it in the first ones (the allocator's caches), hence the margin."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import hook_file_test as hf  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
from session_test import ImageCall  # noqa: E402

PIPELINES = 50
WARM_UP = 10
THREAD_MARGIN = 3
RSS_MARGIN_KB = 32 * 1024


# Hook versions: each holds 20 MiB in its module's globals, and counts the
# live copies of the versioned modules; version n answers n * 10 + that
# count.
VERSIONS = 12
VERSIONS_WARM_UP = 2
BALLAST = b"\n_BALLAST = b'\\x5a' * (20 << 20)\n"
VERSIONED = b"""
import builtins as _builtins


class _Copy:
    def __init__(self):
        _builtins.quor_versions_alive = getattr(_builtins, "quor_versions_alive", 0) + 1

    def __del__(self):
        _builtins.quor_versions_alive -= 1


_COPY = _Copy()


def code():
    return _VERSION * 10 + _builtins.quor_versions_alive
"""
# Hook files whose import never returns, each its own, past -max_pipelines.
HUNG = 4
MAX_PIPELINES = 3
HANGS = (b"\nimport os as _os, time as _t\n"
         b"open('/tmp/quor_importing_%%d_%d' %% _os.getpid(), 'w').close()\n"
         b"_end = _t.time() + 600\n"
         b"while _os.path.exists('/tmp/quor_import_hold_%%d' %% _os.getpid()) and _t.time() < _end:\n"
         b"    _t.sleep(0.05)\n")


# Hook files whose modules stay alive once released, in one folder with a
# compiled module and a data file for each.
KEPT_FILES = 4


def kept_hook(source, n):
    """Hook file n of the kept soak: it imports NumPy and the compiled module
    ext beside it, reads labels_<n>.txt, holds 20 MiB, registers an atexit
    function and starts a thread, each of which keeps it alive once released.
    Its answer is the live copies of this file's module * 100 + its label *
    10 + ext's value."""
    return source + hf.CODED + b"""
import atexit as _atexit, builtins as _builtins, os as _os, threading as _threading
import numpy as _np
import ext as _ext

_N = %d
with open(_os.path.join(_os.path.dirname(__file__), "labels_%%d.txt" %% _N)) as _f:
    _LABEL = int(_f.read())
_BALLAST = _np.full(20 << 20, _N, dtype=_np.uint8)


class _Copy:
    def __init__(self):
        _builtins.quor_soak_copies = getattr(_builtins, "quor_soak_copies", {})
        _builtins.quor_soak_copies[_N] = _builtins.quor_soak_copies.get(_N, 0) + 1

    def __del__(self):
        _builtins.quor_soak_copies[_N] -= 1


_COPY = _Copy()


def _at_exit():
    return _COPY


_atexit.register(_at_exit)
_STOP = _threading.Event()


def _wait():
    _STOP.wait()


_threading.Thread(target=_wait, daemon=True).start()


def code():
    return _builtins.quor_soak_copies[_N] * 100 + _LABEL * 10 + _ext.value()[0]
""" % n


def serve_kept(files):
    """Serves the kept soak's files under /hooks/kept/ (its data files too:
    a hook's folder holds only trusted files)."""
    source = files.files["/hooks/agent_hooks.py"]
    files.files["/hooks/kept/ext.so"] = hf.extension("v1")
    for n in range(KEPT_FILES):
        files.files["/hooks/kept/hk_%d.py" % n] = kept_hook(source, n)
        files.files["/hooks/kept/labels_%d.txt" % n] = b"%d\n" % (n + 1)


def kept_pipeline(files_url, n, name=None, everything=False):
    """The image pipeline of kept hook file n, stored with ext.so and its
    labels in the folder "keptsoak"; with `everything`, every file of the
    soak is named (stored) too, so that the folder holds them all from then
    on."""
    hook = files_url + "/hooks/kept/hk_%d.py" % n
    named = range(KEPT_FILES) if everything else [n]
    depends = [(files_url + "/hooks/kept/ext.so", "ext.so")]
    depends += [(files_url + "/hooks/kept/labels_%d.txt" % k, "labels_%d.txt" % k) for k in named]
    depends += [(files_url + "/hooks/kept/hk_%d.py" % k, "hk_%d.py" % k) for k in named if k != n]
    return hf.image_pipeline(files_url, name or "kept%d" % n, hook, "keptsoak", hook="coded", depends=depends,
                             file_name="hk_%d.py" % n)


def kept_answer(n):
    """What every image of kept hook file n is answered: one live copy."""
    return 100 + (n + 1) * 10 + 1


class SoakTest(unittest.TestCase):
    def test_fifty_pipelines_leave_threads_and_memory_where_they_were(self):
        # A small quarantine keeps freed memory from counting as resident.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
        with h.model_server() as files, h.hooks_agent(files, env=env) as agent:
            client = h.StubClient(agent.target)
            start = None
            samples = []
            for n in range(PIPELINES):
                r = client.create(h.sample_pipeline(files.url, name="soak"))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                r = client.stream_infer(public_id)
                self.assertEqual((r.rc, len(r.results()), r.states()[-1]), (0, h.CLIP_FRAMES, "STREAM_EOS"), r)
                r = client.unload(public_id)
                self.assertEqual(r.code(), "OK", r)
                if n + 1 == WARM_UP:
                    start = self.settled(agent)
                samples.append((agent.threads(), agent.rss_kb()))
            end = self.settled(agent, enough=lambda threads: threads <= start[0] + THREAD_MARGIN)
            sys.stderr.write("soak: after %d pipelines threads %d, rss %d kB; after %d: threads %d, rss %d kB "
                             "(peak threads %d, peak rss %d kB)\n"
                             % (WARM_UP, start[0], start[1], PIPELINES, end[0], end[1],
                                max(s[0] for s in samples), max(s[1] for s in samples)))
            self.assertLessEqual(end[0], start[0] + THREAD_MARGIN)
            self.assertLessEqual(end[1], start[1] + RSS_MARGIN_KB)

    def test_new_hook_files_and_hung_imports_leave_memory_threads_and_slots_where_they_were(self):
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
        tmp = h.class_temp_dir(self, "quor-soak-")
        images = [h.write_temp(tmp, "i%d.png" % i, h.png(24, 16, seed=i)) for i in range(2)]
        with h.model_server() as files, h.hooks_agent(files, "-max_pipelines", str(MAX_PIPELINES), env=env) as agent:
            client = h.StubClient(agent.target)
            source = files.files["/hooks/agent_hooks.py"]
            hold = "/tmp/quor_import_hold_%d" % agent.proc.pid
            open(hold, "w").close()
            self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))

            def answered(n, folder, url, hook, expected):
                """Creates a pipeline whose hooks are `url` (its processing
                hook `hook`), stored in `folder` as hk_<n>.py, sends it two
                images and unloads it: each answer must be `expected(frame)`,
                a (label, confidence) pair."""
                made = client.create(hf.image_pipeline(files.url, "%s%d" % (folder, n), url, folder, hook=hook,
                                                       file_name="hk_%d.py" % n))
                self.assertEqual(made.code(), "OK", made)
                public_id = made.first["pipeline"]["id"]
                r = client.image_infer(public_id, images)
                self.assertEqual(client.unload(public_id).code(), "OK")
                self.assertEqual(sorted(hf.detections(r)), [(0, [expected(0)]), (1, [expected(1)])], r)

            # Memory is judged by the modules alive, not by resident memory,
            # which the C library's arenas move by some 20 MiB blocks freed
            # on their own.
            start = None
            peak = 0
            for n in range(VERSIONS):
                url = "/hooks/versioned/hk_%d.py" % n
                files.files[url] = source + hf.CODED + BALLAST + VERSIONED + b"_VERSION = %d\n" % n
                answered(n, "versioned", files.url + url, "coded", lambda frame, n=n: (n * 10 + 1, 0.5))
                if n + 1 == VERSIONS_WARM_UP:
                    start = self.settled(agent)
                peak = max(peak, agent.rss_kb())
            versioned = self.settled(agent, enough=lambda threads: threads <= start[0] + THREAD_MARGIN)
            sys.stderr.write("soak of hook versions: after %d, threads %d, rss %d kB; after %d: threads %d, rss %d "
                             "kB (peak rss %d kB)\n"
                             % (VERSIONS_WARM_UP, start[0], start[1], VERSIONS, versioned[0], versioned[1], peak))
            self.assertLessEqual(versioned[0], start[0] + THREAD_MARGIN)

            channel = grpc.insecure_channel(agent.target)
            self.addCleanup(channel.close)
            for n in range(HUNG):
                url = "/hooks/hung/hk_%d.py" % n
                files.files[url] = source + HANGS % n
                made = client.create(hf.image_pipeline(files.url, "hung%d" % n, files.url + url, "hung",
                                                       file_name="hk_%d.py" % n))
                self.assertEqual(made.code(), "OK", made)
                public_id = made.first["pipeline"]["id"]
                importing = "/tmp/quor_importing_%d_%d" % (agent.proc.pid, n)
                self.addCleanup(lambda p=importing: os.path.exists(p) and os.remove(p))
                call = ImageCall(channel, public_id)
                try:
                    call.send(0)
                    call.feed.put(None)  # all sent: the call ends once the pipeline has stopped
                    self.assertTrue(h.wait_for(lambda: os.path.exists(importing), timeout=120),
                                    "hook file %d was never imported: %s" % (n, call.replies))
                    r = client.unload(public_id, timeout=90)
                    self.assertEqual(r.code(), "OK", r)
                    self.assertTrue(call.wait(lambda c: any(x.infer_state == pb.STREAM_EOS for x in c.replies),
                                              timeout=60), call.replies)
                finally:
                    call.close()
            # Each import holds its own thread, and nothing else: the slots
            # are free (a healthy pipeline in each) and the first hung file
            # may be stored anew, fixed, under its name.
            hung = self.settled(agent, enough=lambda threads: threads <= start[0] + HUNG + THREAD_MARGIN)
            fixed = "/hooks/fixed/hk_0.py"
            files.files[fixed] = hf.hooks_version(source, 0.9)
            answered(0, "hung", files.url + fixed, "numbered", lambda frame: (frame, 0.9))
            live = []
            try:
                for n in range(MAX_PIPELINES):
                    r = client.create(h.sample_pipeline(files.url, name="healthy%d" % n, image=True))
                    self.assertEqual(r.code(), "OK", "pipeline %d of %d: %s" % (n + 1, MAX_PIPELINES, r))
                    live.append(r.first["pipeline"]["id"])
            finally:
                for public_id in live:
                    client.unload(public_id)
            sys.stderr.write("soak of hung imports: after %d, threads %d, rss %d kB\n" % (HUNG, hung[0], hung[1]))
            self.assertLessEqual(hung[0], start[0] + HUNG + THREAD_MARGIN, "a hung import holds more than its thread")
            self.assertLessEqual(hung[1], versioned[1] + RSS_MARGIN_KB)

    def test_hook_modules_that_stay_alive_once_released_are_taken_back(self):
        # Two rounds of pipelines over the kept hook files: each answer says
        # one live copy of its file's modules (each holds 20 MiB), and the
        # threads, handles and memory of the first round stay.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
        tmp = h.class_temp_dir(self, "quor-kept-soak-")
        images = [h.write_temp(tmp, "i%d.png" % i, h.png(24, 16, seed=i)) for i in range(2)]
        with h.model_server() as files, h.hooks_agent(files, env=env) as agent:
            client = h.StubClient(agent.target)
            serve_kept(files)
            start = None
            for cycle in range(3 * KEPT_FILES):
                n = cycle % KEPT_FILES
                made = client.create(kept_pipeline(files.url, n, everything=cycle == 0))
                self.assertEqual(made.code(), "OK", made)
                public_id = made.first["pipeline"]["id"]
                r = client.image_infer(public_id, images)
                self.assertEqual(client.unload(public_id).code(), "OK")
                labels = [label for _, found in hf.detections(r) for label, _ in found]
                self.assertEqual(labels, [kept_answer(n)] * 2,
                                 "cycle %d: live copies * 100 + label * 10 + ext's value; a module kept alive once "
                                 "released was imported again: %s" % (cycle, r))
                if cycle + 1 == KEPT_FILES:
                    start = self.settled(agent) + (self.settled_handles(agent),)
            end = self.settled(agent, enough=lambda threads: threads <= start[0] + THREAD_MARGIN)
            handles = self.settled_handles(agent, enough=lambda handles: handles <= start[2] + THREAD_MARGIN)
            sys.stderr.write("soak of kept hook modules: after %d pipelines threads %d, handles %d, rss %d kB; after "
                             "%d: threads %d, handles %d, rss %d kB\n"
                             % (KEPT_FILES, start[0], start[2], start[1], 3 * KEPT_FILES, end[0], handles, end[1]))
            self.assertLessEqual(end[0], start[0] + THREAD_MARGIN)
            self.assertLessEqual(handles, start[2] + THREAD_MARGIN)
            self.assertLessEqual(end[1], start[1] + RSS_MARGIN_KB, "hook modules were imported again (each holds "
                                                                    "20 MiB)")

    @staticmethod
    def settled(agent, seconds=3, enough=None, timeout=120):
        """Threads and resident memory once the last pipeline's threads have
        had time to end: the lowest thread count seen over `seconds`, or,
        with `enough`, as soon as `enough(threads)` holds (at most `timeout`
        seconds: a loaded machine ends threads late)."""
        best = None
        deadline = time.monotonic() + (timeout if enough else seconds)
        while time.monotonic() < deadline:
            now = (agent.threads(), agent.rss_kb())
            best = now if best is None or now[0] < best[0] else best
            if enough and enough(now[0]):
                break
            time.sleep(0.2)
        return best

    @staticmethod
    def settled_handles(agent, seconds=3, enough=None, timeout=120):
        """The agent's file handles once the connections of the last calls
        are closed, which the agent does a little after their clients have
        gone: the fewest seen over `seconds`, or, with `enough`, as soon as
        `enough(handles)` holds (at most `timeout` seconds)."""
        best = None
        deadline = time.monotonic() + (timeout if enough else seconds)
        while time.monotonic() < deadline:
            now = h.handles(agent)
            best = now if best is None else min(best, now)
            if enough and enough(now):
                break
            time.sleep(0.2)
        return best


if __name__ == "__main__":
    unittest.main(verbosity=2)
