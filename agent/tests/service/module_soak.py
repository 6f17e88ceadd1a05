"""Soak of hook modules that stay alive once released, run by hand:

    cd build-asan && ctest -R agent_soak_test --show-only=json-v1  # the environment
    /usr/bin/python3 -B agent/tests/service/module_soak.py [cycles]

with the environment CTest gives the agent's suites (QUOR_AGENT_BIN,
QUOR_AGENT_PYTHON, SORV_FIXTURES, SORV_TEST_EXTENSIONS, PYTHONMALLOC=malloc).
Four hook files share a folder with a compiled module (ext.so) and a data
file for each (soak_test.kept_hook): each imports NumPy and ext, reads its
data file, holds 20 MiB, registers an atexit function and starts a thread,
so that its modules stay alive once their pipeline is unloaded. Each cycle
creates the pipeline of one of them, sends it two images, checks both
answers (one live copy of that file's modules, its data, ext's value) and
unloads it; every fifth cycle two pipelines of different files live at once,
and every seventh two of the same file. The agent holds -max_pipelines 4.

It prints the agent's threads, handles and resident memory after the warm-up
and every 50 cycles, and at the end checks that the pipeline slots are all
free again. Exit status 0 when every cycle held and the figures came back
within the soak test's margins."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import hook_file_test as hf  # noqa: E402
import soak_test as st  # noqa: E402

WARM_UP = 8
SLOTS = 4


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    files = h.model_server()
    st.serve_kept(files)
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
    tmp = tempfile.mkdtemp(prefix="quor-module-soak-")
    images = [h.write_temp(tmp, "i%d.png" % i, h.png(24, 16, seed=i)) for i in range(2)]
    failures = 0
    try:
        with h.hooks_agent(files, "-max_pipelines", str(SLOTS), env=env) as agent:
            start, began, peak = None, time.monotonic(), 0

            def create(n, name):
                r = agent.create(st.kept_pipeline(files.url, n, name=name, everything=name == "seed"))
                assert r.code() == "OK", r
                return r.first["pipeline"]["id"]

            def check(public_id, n, cycle):
                r = agent.client("image-infer", public_id, *images, call_timeout=120)
                labels = [label for _, found in hf.detections(r) for label, _ in found]
                if labels != [st.kept_answer(n)] * 2:
                    print("cycle %d: hook file %d answered %s, not %s" % (cycle, n, labels, [st.kept_answer(n)] * 2),
                          flush=True)
                    return 1
                return 0

            seed = create(0, "seed")
            failures += check(seed, 0, -1)
            assert agent.client("unload", seed).code() == "OK"
            for cycle in range(cycles):
                n = cycle % st.KEPT_FILES
                together = [n]
                if cycle % 5 == 4:
                    together.append((n + 1) % st.KEPT_FILES)
                elif cycle % 7 == 6:
                    together.append(n)
                ids = [create(k, "kept%d_%d" % (k, i)) for i, k in enumerate(together)]
                for public_id, k in zip(ids, together):
                    failures += check(public_id, k, cycle)
                for public_id in ids:
                    assert agent.client("unload", public_id).code() == "OK"
                peak = max(peak, agent.rss_kb())
                if cycle + 1 == WARM_UP:
                    start = st.SoakTest.settled(agent) + (h.handles(agent),)
                    print("after %d cycles (warm-up): threads %d, handles %d, rss %d kB"
                          % (WARM_UP, start[0], start[2], start[1]), flush=True)
                if (cycle + 1) % 50 == 0:
                    print("cycle %d: threads %d, handles %d, rss %d kB (%.0f s)"
                          % (cycle + 1, agent.threads(), h.handles(agent), agent.rss_kb(), time.monotonic() - began),
                          flush=True)
            end = st.SoakTest.settled(agent, enough=lambda threads: threads <= start[0] + st.THREAD_MARGIN)
            handles = h.handles(agent)
            # Every slot is free again.
            ids = []
            for n in range(SLOTS):
                r = agent.create(h.sample_pipeline(files.url, name="slot%d" % n, image=True))
                assert r.code() == "OK", "slot %d of %d: %s" % (n + 1, SLOTS, r)
                ids.append(r.first["pipeline"]["id"])
            for public_id in ids:
                assert agent.client("unload", public_id).code() == "OK"
            print("module soak: %d cycles in %.0f s, %d wrong answers; after %d cycles threads %d, handles %d, "
                  "rss %d kB; after %d: threads %d, handles %d, rss %d kB (peak %d kB); %d of %d pipeline slots free"
                  % (cycles, time.monotonic() - began, failures, WARM_UP, start[0], start[2], start[1], cycles,
                     end[0], handles, end[1], peak, SLOTS, SLOTS), flush=True)
            ok = (failures == 0 and end[0] <= start[0] + st.THREAD_MARGIN and handles <= start[2] + st.THREAD_MARGIN
                  and end[1] <= start[1] + st.RSS_MARGIN_KB)
            return 0 if ok else 1
    finally:
        files.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
