/*
 * Implements the command-line reader: load walks the words from left to right, handles "-h" and
 * "-f" itself, and looks up every other word in the option table, whose apply function writes
 * straight into the store. A "-f" file is read through the configuration reader at that point, and
 * the walk then resumes after its path. After the last word, complete fills in defaults and runs
 * the checks that decide the result.
 */
#include "CmdParser.h"

#include <fstream>
#include <memory>

#include "CmdOptions.h"
#include "StageGraph.h"
#include "sorv_log.h"

namespace sorv {

CmdParser::CmdParser(std::vector<std::string>& words) : ConfigParser(std::string()), m_vWords(words) {
    // No input stream exists until a "-f" file opens one.
    setInput(nullptr, std::string());
}

CmdParser::CmdParser(const char** argv, int argc) : ConfigParser(std::string()), m_bFirstIsProgram(true) {
    setInput(nullptr, std::string());
    for (int i = 0; i < argc; ++i) m_vWords.emplace_back(argv[i]);
}

CmdParser::~CmdParser() = default;

bool CmdParser::load(std::function<void()> hook) {
    const size_t n = m_vWords.size();
    size_t pos = 0;
    while (pos < n) {
        const std::string& word = m_vWords[pos];
        SORV_LOG_INFO("ARGS[%d] = %s\n", static_cast<int>(pos), word.c_str());
        // Words left after this one; with 5 words, the word at index 3 has 1 following.
        const size_t following = n - pos - 1;
        if (word == "-h") {
            showUsage();
            return false;
        }
        // A "-f" without a path falls through; the table has no "-f", so it ends with the
        // missing-words error.
        if (word == "-f" && following >= 1) {
            if (!readConfigFile(m_vWords[pos + 1], hook)) return false;
            pos += 2;
            continue;
        }
        const cmdline::Option* opt = cmdline::findOption(word);
        // The option is taken only when enough words follow and apply accepts it; pos then skips
        // the option and its values, so "-pso" advances by 10.
        if (opt != nullptr && following >= static_cast<size_t>(opt->following) &&
            opt->apply(*this, m_vWords.data() + pos + 1)) {
            pos += 1 + opt->values;
            continue;
        }
        // Only in the argv form is an unrecognised word 0 skipped as the program name; any other
        // unrecognised word ends the load.
        if (pos != 0 || !m_bFirstIsProgram) {
            // The reason alone, without the usage: the lines that end the
            // run point at it, and a usage after it would push it out of
            // sight. -h prints the usage.
            if (opt != nullptr && following >= static_cast<size_t>(opt->following)) {
                // Enough words followed, so apply refused, which only "-vppout" and "-decout" do
                // when no stage is open.
                SORV_LOG_ERROR("Command line: option %s cannot apply here (-decout and -vppout need a -decode or "
                               "-vpp before them; -h lists the options)\n", word.c_str());
            } else if (opt != nullptr || word == "-f") {
                SORV_LOG_ERROR("Command line: option %s lacks the word(s) that must follow it (-h lists the options "
                               "and their words)\n", word.c_str());
            } else if (!word.empty() && word[0] == '-') {
                SORV_LOG_ERROR("Command line: %s is no option (-h lists the options)\n", word.c_str());
            } else {
                SORV_LOG_ERROR("Command line: \"%s\" is no option (a configuration file is given as -f <path>; -h "
                               "lists the options)\n",
                               word.c_str());
            }
            return false;
        }
        ++pos;  // the program name
    }
    return complete();
}

bool CmdParser::readConfigFile(const std::string& path, const std::function<void()>& hook) {
    auto file = std::make_shared<std::ifstream>(path);
    if (file->fail()) {
        SORV_LOG_ERROR("Failed to open config file!");
        SORV_LOG_ERROR("config file: %s\n", path.c_str());
        return false;
    }
    setInput(std::move(file), path);
    return readText(hook, false);  // the options after it may still add stages
}

bool CmdParser::complete() {
    mergeMultiDeviceConfig();

    // Default scores and weights: a pair with an empty list gets one default
    // per model (per vpp stage), so its other list grows as well.
    auto fillPair = [](std::vector<double>& scores, std::vector<int>& weights, size_t count) {
        // Nothing is added when count is 0 or both lists already hold values. With 2 models, empty
        // scores and weights [3], the result is scores [1,1] and weights [3,1,1].
        if (count == 0 || (!scores.empty() && !weights.empty())) return;
        scores.insert(scores.end(), count, 1.0);
        weights.insert(weights.end(), count, 1);
    };
    const size_t models = m_vInferModel.size();
    fillPair(m_vInferCpuScaleScore, m_vInferCpuWeight, models);
    fillPair(m_vInferGpuScaleScore, m_vInferGpuWeight, models);
    fillPair(m_vInferVpuScaleScore, m_vInferVpuWeight, models);
    const size_t vppStages = m_vVppMode.size();
    fillPair(m_vVppSfcScaleScore, m_vVppSfcWeight, vppStages);
    fillPair(m_vVppEuScaleScore, m_vVppEuWeight, vppStages);

    // The multi-device configuration is copied once per model only when no per-model list was
    // given.
    if ((m_iInferDeviceMask & DEVICE_MULTI) != 0 && m_vMultiDeviceCfgPerModel.empty())
        m_vMultiDeviceCfgPerModel.insert(m_vMultiDeviceCfgPerModel.end(), models, m_mMultiDeviceCfg);

    // 2 is the bit that -dDecGPU and -dVppGPU set, so a missing device choice means the GPU.
    if (!m_vDecUrl.empty() && m_iDecDeviceMask == 0) m_iDecDeviceMask = 2;
    if (!m_vVppMode.empty() && m_iVppDeviceMask == 0) m_iVppDeviceMask = 2;

    // The check runs after the defaults, which never touch the weight list it compares.
    if (m_vInferWeight.size() != models) {
        SORV_LOG_ERROR("Model and Weight count are different!\n");
        return false;
    }
    const std::string refusal = cfg::stageGraphRefusal(*this, graphParse());
    if (!refusal.empty()) {
        SORV_LOG_ERROR("%s\n", refusal.c_str());
        return false;
    }
    return true;
}

}  // namespace sorv
