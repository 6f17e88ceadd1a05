#!/usr/bin/env bash
# Shows quor-agent at work on this machine: starts the agent on loopback,
# serves the sample clip, model and hooks from a loopback HTTP server, creates the
# sample pipeline with the command-line client (the agent downloads the three
# files into its storage and writes the pipeline's configuration file),
# streams its results, shows its status, unloads it and stops the agent.
# Usage: tools/agent-demo.sh
# Environment: SORV_BUILD (a build tree to use as it is; by default
#              build-main is configured and built here).
# Everything the demo makes goes to <build>/agent-demo: the agent's standard
# error is agent.log there, and its log files go there too (-log_dir). The
# agent is stopped as docs/agent.md says, with SIGINT, and must end with status 0.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=/usr/bin/python3

usage() {
  cat <<'TEXT'
Usage: tools/agent-demo.sh
         builds quor-agent in build-main/ (Release; with SORV_BUILD=<tree>, uses
         that tree as it is, which must hold bin/quor-agent, the fixtures and
         agent/python/, or it is refused before anything is made), starts it
         on loopback with a loopback file server, creates the sample pipeline
         with the command-line client, streams its results, shows its status,
         unloads it and stops the agent with SIGINT;
         what it makes goes to <build>/agent-demo/ (the agent's log: agent.log)
       tools/agent-demo.sh -h | --help
         prints this text and runs nothing
Exit status 0 when every step worked and the agent ended with status 0.
TEXT
}

script=agent-demo
. "$root/tools/script-words.sh"
answer_help "$@"
[ $# -eq 0 ] || refuse "it takes no argument, not: $*"

if [ -n "${SORV_BUILD:-}" ]; then
  # A tree used as it is must hold what the demo runs and serves: checked
  # before anything is made in it.
  [ -d "$SORV_BUILD" ] || refuse "SORV_BUILD names no folder: $SORV_BUILD (give a build tree, or leave SORV_BUILD unset to build build-main/)"
  build=$(realpath -- "$SORV_BUILD")
  for needed in bin/quor-agent fixtures/tiny_detect.onnx fixtures/clip_small.mp4 agent/python/quor_agent_pb2.py; do
    [ -f "$build/$needed" ] || refuse "SORV_BUILD names $build, which holds no $needed (build quor-agent and the fixtures target there, or leave SORV_BUILD unset)"
  done
else
  build=$root/build-main
  bash "$root/tools/install-deps.sh"
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORV_BUILD_TESTS=OFF
  cmake --build "$build"
  cmake --build "$build" --target fixtures
fi

work=$build/agent-demo
rm -rf "$work"
mkdir -p "$work/storage" "$work/served"
cp "$build/fixtures/tiny_detect.onnx" "$build/fixtures/clip_small.mp4" "$root/samples/configs/agent_hooks.py" \
  "$work/served/"

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    "$py" -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "agent-demo: nothing listens on port $1" >&2
  return 1
}
files_port=$(free_port)
agent_port=$(free_port)
files=http://127.0.0.1:$files_port

pids=()
agent_pid=
cleanup() {
  [ -z "$agent_pid" ] || kill -INT "$agent_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

echo "== serving $work/served on $files"
"$py" -m http.server "$files_port" --bind 127.0.0.1 --directory "$work/served" >"$work/http.log" 2>&1 &
pids+=($!)

# Python hooks are downloaded and run only from the origins py_origins lists.
echo "== starting quor-agent on 127.0.0.1:$agent_port (storage $work/storage)"
"$build/bin/quor-agent" -gh 127.0.0.1 -gp "$agent_port" -s "$work/storage" -id agent_demo \
  -py_origins "$files/" -log_dir "$work" >"$work/agent.log" 2>&1 &
agent_pid=$!
wait_port "$files_port"
wait_port "$agent_port"

client() { "$py" "$root/agent/client/quor_client.py" --stubs "$build/agent/python" --target "127.0.0.1:$agent_port" "$@"; }

# The sample pipeline (samples/configs/agent_stream.json): the generated clip
# decoded, scaled to the network's input, run through the model and shaped
# into detections by the hooks; clip, model and hooks are given by URL (a
# request reads only the files it has the agent download, or network
# streams), here those of this demo's file server.
sed "s|http://127.0.0.1:8090/|$files/|g" "$root/samples/configs/agent_stream.json" >"$work/create.json"

echo "== create (request in $work/create.json)"
client create "$work/create.json" | tee "$work/create.out"
id=$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["pipeline"]["id"])' "$work/create.out")
echo "== the agent downloaded into its storage and wrote the pipeline's configuration:"
(cd "$work/storage" && find . -type f | sort)

echo "== stream-infer $id (one result per frame, then the end of stream)"
client stream-infer "$id" >"$work/results.jsonl"
"$py" - "$work/results.jsonl" <<'EOF'
import json, sys
answers = [json.loads(line) for line in open(sys.argv[1])]
for res in answers:
    for r in res.get("infer_results", []):
        found = json.loads(r["meta_data"])["detections"]
        boxes = "; ".join("label %s, confidence %.3f, box x %.3f-%.3f y %.3f-%.3f"
                          % (float(d["label_id"]), d["confidence"], d["box"]["x_min"], d["box"]["x_max"],
                             d["box"]["y_min"], d["box"]["y_max"]) for d in found)
        print("   frame %s: %d detections%s" % (r.get("frame_id", "0"), len(found), ": " + boxes if found else ""))
    if res.get("infer_state") == "STREAM_EOS":
        print("   end of stream")
print("   %d results; the answers as the client printed them are in %s"
      % (sum(len(r.get("infer_results", [])) for r in answers), sys.argv[1]))
EOF

echo "== pipeline-status $id"
client pipeline-status "$id"
echo "== unload $id"
client unload "$id"
echo "== stopping the agent (SIGINT)"
kill -INT "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
cleanup
trap - EXIT
wait 2>/dev/null || true
# SIGINT stops the agent in order: it unloads its pipelines and exits 0.
if [ "$status" -ne 0 ]; then
  echo "agent-demo: the agent ended with status $status after the SIGINT, not 0; see $work/agent.log" >&2
  exit 1
fi
echo "agent-demo: done"
