"""Soak of concurrent RESTful requests at a run's total, run by hand:

    cd build-asan && ctest -R agent_session_end_test --show-only=json-v1  # the environment
    /usr/bin/python3 -B agent/tests/service/restful_soak.py [cycles]

with the environment CTest gives the agent's suites (QUOR_AGENT_BIN,
QUOR_AGENT_PYTHON, SORV_FIXTURES, PYTHONMALLOC=malloc). Each cycle creates
an image pipeline of six images (two passes of three), sends it three
RestfulInfer requests of three images at the same moment, one to a callback
URL of the cycle (two are taken, one is refused at the total), checks that
every taken image's result is posted with its own answer and then one final
state, and unloads the pipeline. Every fourth cycle unloads it as soon as
the requests are answered instead, while their images are in the stages:
then the final state ("stopped") must still come, counting the images that
got no result. The agent holds -max_pipelines 4.

At the end it prints the agent's threads and resident memory after the
warm-up and after the last cycle, and checks that the agent's pipeline
slots are all free again (it creates four pipelines at once). Exit status 0
when every cycle held and the figures came back within the soak test's
margins."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_harness as h  # noqa: E402
import grpc  # noqa: E402
import quor_agent_pb2 as pb  # noqa: E402
import session_end_test as se  # noqa: E402
import session_test as st  # noqa: E402
from soak_test import RSS_MARGIN_KB, THREAD_MARGIN, SoakTest  # noqa: E402

WARM_UP = 8
SLOTS = 4


def cycle(agent, files, receiver, channel, n):
    code = 7 + n % 50
    r = agent.create(se.system_keys(h.sample_pipeline(files.url, name="restsoak", image=True, hook="coded_50ms",
                                                      frame_bytes=code), time=3, iter_num=2))
    assert r.code() == "OK", r
    public_id = r.first["pipeline"]["id"]
    cb = receiver.url + "/c%d" % n
    answers = se.restful_at_once(channel, public_id, cb, [(0, 1, 2), (3, 4, 5), (6, 7, 8)])
    taken = sorted(i for ids, a in answers if a.status.code == pb.ResStatus.OK for i in ids)
    refused = [a for ids, a in answers if a.status.code != pb.ResStatus.OK]
    assert len(taken) == 6 and len(refused) == 1, "cycle %d: %s" % (n, answers)
    cut = n % 4 == 3
    if cut:
        r = agent.client("unload", public_id)
        assert r.code() == "OK", r
    finals = se.final_states(receiver, cb[len(receiver.url):])
    posts = [p.json for p in receiver.recorded("POST", cb[len(receiver.url):] + "/metadata/") if "id" in (p.json or {})]
    for post in posts:
        assert abs(post["detections"][0]["confidence"] - se.grey(post["id"]) / 255.0) < 1e-3, post
        assert float(post["detections"][0]["label_id"]) == code, post
    assert len(finals) == 1, "cycle %d: final states %s" % (n, finals)
    if cut:
        assert finals[0]["state"] in ("stopped", "stream_eos"), finals
        assert sorted(p["id"] for p in posts) == sorted(set(p["id"] for p in posts)), posts
        assert len(posts) + finals[0].get("unanswered", 0) == 6, (posts, finals)
    else:
        assert sorted(p["id"] for p in posts) == taken, "cycle %d: posts %s" % (n, posts)
        assert (finals[0]["state"], finals[0].get("unanswered", 0)) == ("stream_eos", 0), finals
        r = agent.client("unload", public_id)
        assert r.code() == "OK", r


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    files = h.model_server()
    files.files["/hooks/agent_hooks.py"] += st.EXTRA_HOOKS + se.END_HOOKS
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"}
    try:
        with h.hooks_agent(files, "-max_pipelines", str(SLOTS), env=env) as agent, \
                h.HttpServer(handler=lambda req: (200, "{}")) as receiver:
            channel = grpc.insecure_channel(agent.target)
            start, began = None, time.monotonic()
            for n in range(cycles):
                cycle(agent, files, receiver, channel, n)
                if n + 1 == WARM_UP:
                    start = SoakTest.settled(agent)
                if (n + 1) % 50 == 0:
                    print("cycle %d: threads %d, rss %d kB" % (n + 1, agent.threads(), agent.rss_kb()), flush=True)
            end = SoakTest.settled(agent, enough=lambda threads: threads <= start[0] + THREAD_MARGIN)
            # Every slot is free again.
            ids = []
            for n in range(SLOTS):
                r = agent.create(h.sample_pipeline(files.url, name="slot%d" % n, image=True))
                assert r.code() == "OK", "slot %d of %d: %s" % (n + 1, SLOTS, r)
                ids.append(r.first["pipeline"]["id"])
            for public_id in ids:
                assert agent.client("unload", public_id).code() == "OK"
            channel.close()
            print("restful soak: %d cycles in %.0f s (%d posts); after %d cycles threads %d, rss %d kB; after %d: "
                  "threads %d, rss %d kB; %d of %d pipeline slots free"
                  % (cycles, time.monotonic() - began, len(receiver.recorded("POST")), WARM_UP, start[0], start[1],
                     cycles, end[0], end[1], SLOTS, SLOTS))
            ok = end[0] <= start[0] + THREAD_MARGIN and end[1] <= start[1] + RSS_MARGIN_KB
            return 0 if ok else 1
    finally:
        files.close()


if __name__ == "__main__":
    sys.exit(main())
