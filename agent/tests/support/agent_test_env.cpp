/*
 * Builds the files a test pipeline needs. Each call gets a new temporary folder holding a copy of
 * the hook module, plus any appended Python, and a configuration file written beside it. The stage
 * sections name hook functions by that module's path and find fixtures under SORV_FIXTURES or the
 * build-time folder. writeStreamConfig and writeImageConfig share the scale, inference and generic
 * sections from stages and differ only in the input section and the graph's innermost tag.
 * pipelineConfig wraps the file's path in a PipelineConfig whose graph passes it as a command.
 */
#include "agent_test_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "temp_dir.h"

namespace quor_test {

namespace {

// $SORV_FIXTURES (set by CTest), else the build tree's fixture folder.
std::string fixture(const std::string& name) {
    const char* dir = std::getenv("SORV_FIXTURES");
    // An unset or empty SORV_FIXTURES falls back to the compiled-in folder, so
    // fixture("tiny_detect.onnx") gives "<dir>/tiny_detect.onnx".
    return std::string(dir && *dir ? dir : QUOR_TEST_FIXTURE_DIR) + "/" + name;
}

std::string write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The stream state is checked after writing, so a folder that cannot be opened and a failed
    // write both throw rather than leave a partial file unnoticed.
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

// Each hook reference is "<module path>:<function>". frameBytes is appended only to the generic
// stage's get_object, e.g. 0 gives "...:get_object:0".
std::string stages(const std::string& hooks, const std::string& outputHook, int frameBytes) {
    return "[Vpp]\n"
           "mode=1\n"
           "out=(0,0,32,32,4)\n"
           "tag=3\n"
           "thread=1\n"
           "pre_processing=" + hooks + ":to_scaler\n"
           "get_object=" + hooks + ":get_object\n"
           "[Inference]\n"
           "model=" + fixture("tiny_detect.onnx") + "\n"
           "weight=" + fixture("tiny_detect.onnx") + "\n"
           "batch=1\n"
           "tag=4\n"
           "thread=1\n"
           "pre_processing=" + hooks + ":to_network\n"
           "get_object=" + hooks + ":get_object\n"
           "[Generic]\n"
           "tag=5\n"
           "thread=1\n"
           "post_processing=" + hooks + ":" + outputHook + "\n"
           "get_object=" + hooks + ":get_object:" + std::to_string(frameBytes) + "\n";
}

}  // namespace

std::string writeTestHooks(const std::string& tail) {
    // A fresh folder per call keeps tests from overwriting each other's module or configuration.
    const std::string dir = sorv_test::makeTempDir("agenthooks");
    std::ifstream in(QUOR_TEST_HOOKS_FILE);
    if (!in) throw std::runtime_error("cannot read " QUOR_TEST_HOOKS_FILE);
    std::stringstream text;
    text << in.rdbuf();
    return write(dir + "/agent_hooks.py", text.str() + tail);
}

std::string writeStreamConfig(const StreamOptions& options) {
    const std::string hooks = writeTestHooks();
    // Cutting the module path at its last '/' yields its folder, so stream.cfg lands next to
    // agent_hooks.py.
    const std::string dir = hooks.substr(0, hooks.rfind('/'));
    return write(dir + "/stream.cfg",
                 "[System]\n"
                 "pipeline=true\n"
                 "graph=5(4(3(2)))\n"
                 "outputtag=5\n"
                 "cpu_decode=true\n"
                 "cpu_vpp=true\n"
                 "cpu_inference=true\n"
                 "time=100000\n"
                 "log=1\n"
                 "cpu_monitor_ratio=200000\n"
                 "[Decode]\n"
                 "url=" + (options.url.empty() ? fixture("clip_small.mp4") : options.url) + "\n"
                 "out=(176,144,3)\n"
                 "tag=2\n"
                 "thread=1\n"
                 "loop=" + std::to_string(options.loops) + "\n" +
                 stages(hooks, options.outputHook, options.frameBytes));
}

// The image pipeline has no decode section; tag 1 (ImageInput) sits innermost in the graph, and
// the generic stage always uses the "detections" hook with no frame bytes.
std::string writeImageConfig(const std::string& hooksTail) {
    const std::string hooks = writeTestHooks(hooksTail);
    const std::string dir = hooks.substr(0, hooks.rfind('/'));
    return write(dir + "/image.cfg",
                 "[System]\n"
                 "pipeline=true\n"
                 "graph=5(4(3(1)))\n"
                 "outputtag=5\n"
                 "cpu_vpp=true\n"
                 "cpu_inference=true\n"
                 "time=100000\n"
                 "log=1\n"
                 "cpu_monitor_ratio=200000\n"
                 "[ImageInput]\n"
                 "tag=1\n" +
                 stages(hooks, "detections", 0));
}

quor::agent::PipelineConfig pipelineConfig(const std::string& name, quor::agent::PipelineType type,
                                           const std::string& configPath) {
    quor::agent::PipelineConfig config;
    config.name_ = name;
    config.version_ = "1";
    config.pipeline_type_ = type;
    config.graph_.name_ = name;
    config.graph_.version_ = "1";
    // The graph is described as a command whose "-f" argument is the configuration file written
    // above.
    config.graph_.config_ = {{"Type", "Cmd"}, {"Cmd", "-f " + configPath}};
    return config;
}

}  // namespace quor_test
