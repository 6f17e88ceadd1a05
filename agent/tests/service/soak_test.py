"""Soak: the running agent creates, streams and unloads 50 pipelines in a
row through the client, and its thread count and resident memory come back
to where they stood once the first pipelines had made what the agent makes
only once (pipeline manager, device monitors, the Python interpreter, gRPC's
threads).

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

PIPELINES = 50
WARM_UP = 10
THREAD_MARGIN = 3
RSS_MARGIN_KB = 32 * 1024


class SoakTest(unittest.TestCase):
    def test_fifty_pipelines_leave_threads_and_memory_where_they_were(self):
        # A small quarantine keeps freed memory from counting as resident.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
        with h.model_server() as files, h.hooks_agent(files, env=env) as agent:
            start = None
            samples = []
            for n in range(PIPELINES):
                r = agent.create(h.sample_pipeline(files.url, name="soak"))
                self.assertEqual(r.code(), "OK", r)
                public_id = r.first["pipeline"]["id"]
                r = agent.client("stream-infer", public_id, call_timeout=120)
                self.assertEqual((r.rc, len(r.results()), r.states()[-1]), (0, h.CLIP_FRAMES, "STREAM_EOS"), r)
                r = agent.client("unload", public_id)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
