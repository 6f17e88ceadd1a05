// Shared helpers of the executor tests: configuration texts for the sample
// pipeline on the generated clip and model, and a hook module that renames
// the decoder's and the scaler's outputs to the names the routines read
// when a hook names their input ("input", the network's "data"): hooks
// still decide what a stage reads.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Executor.h"
#include "fixtures.h"

namespace exec_test {

// Writes the renaming hooks into a fresh folder; returns the module path.
inline std::string writeRenameHooks() {
    const std::string path = sorv_test::makeTempDir("exechooks") + "/exec_hooks.py";
    std::ofstream out(path);
    out << "def get_object(param=\"\"):\n"
           "    return {}\n"
           "\n"
           "def to_scaler(obj, frame):\n"
           "    return {\"input\": (\"2-dec_output_176x144\", 0, (0, 0, 0), (0, 0, 0))}\n"
           "\n"
           "def to_network(obj, frame):\n"
           "    return {\"data\": (\"3-output0\", 0, (0, 0, 0), (0, 0, 0))}\n";
    return path;
}

// The sample pipeline: demux (1), decode (2), scale (3), infer (4) and a
// generic stage (5) with the passthrough hook; `system` adds [System] lines.
inline std::string samplePipeline(const std::string& renameHooks, const std::string& system = "") {
    const std::string hooks = sorv_test::fixture("pyhooks/sorv_hooks.py");
    return "[System]\n"
           "pipeline=true\n"
           "graph=5(4(3(2(1))))\n"
           "outputtag=5\n"
           "cpu_inference=true\n"
           "time=100000\n" +
           system +
           "[Demux]\n"
           "url=" + sorv_test::fixture("clip_small.mp4") + "\n"
           "tag=1\n"
           "[Decode]\n"
           "url=packet\n"
           "out=(176,144,3)\n"
           "tag=2\n"
           "[Vpp]\n"
           "mode=1\n"
           "out=(0,0,32,32,4)\n"
           "tag=3\n"
           "pre_processing=" + renameHooks + ":to_scaler\n"
           "get_object=" + renameHooks + ":get_object\n"
           "[Inference]\n"
           "model=" + sorv_test::fixture("tiny_detect.onnx") + "\n"
           "batch=4\n"
           "group=4\n"
           "tag=4\n"
           "pre_processing=" + renameHooks + ":to_network\n"
           "get_object=" + renameHooks + ":get_object\n"
           "[Generic]\n"
           "tag=5\n"
           "post_processing=" + hooks + ":passthrough\n"
           "get_object=" + hooks + ":get_object\n";
}

inline std::map<std::string, std::string> stringConfig(const std::string& text) {
    return {{"Type", "ConfigString"}, {"ConfigString", text}};
}

}  // namespace exec_test
