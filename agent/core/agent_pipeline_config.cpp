// The pipeline manager's two configuration-file helpers.
#include <glog/logging.h>

#include <fstream>
#include <sstream>

#include "agent_pipeline.h"

namespace quor {
namespace agent {

bool PipelineMgrImpl::copyConfig(std::string inconfig, std::string& outconfig, std::string& output_filename) {
    const std::string pipelineId = output_filename;
    output_filename.clear();
    if (inconfig.find("-f ") == std::string::npos) {
        LOG(ERROR) << "no configfile found, please check cmd for configfile!";
        return false;
    }
    const std::string input = inconfig.substr(3);
    // The copy's name goes in before the last four characters (".cfg").
    if (input.size() < 4) {
        LOG(ERROR) << "The config file path \"" << input << "\" is too short to name a copy (expected <name>.cfg)";
        return false;
    }
    const std::string output = input.substr(0, input.size() - 4) + "_" + pipelineId + input.substr(input.size() - 4);
    std::ifstream in(input, std::ios::binary);
    if (!in.is_open()) {
        LOG(ERROR) << "Failed to open input configfile!";
        return false;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        LOG(ERROR) << "Failed to create out configfile!";
        return false;
    }
    out << in.rdbuf();
    out.close();
    if (!out) {
        LOG(ERROR) << "Failed to create out configfile!";
        return false;
    }
    output_filename = output;
    outconfig = "-f " + output;
    return true;
}

bool PipelineMgrImpl::updateConfig(std::string filename, std::string component, std::string modify_key,
                                   std::string modify_value, std::vector<std::string>& update_value) {
    std::ifstream in(filename);
    if (!in.is_open()) {
        LOG(ERROR) << "Failed to open configfile!";
        return false;
    }
    std::stringstream content;
    std::string line;
    bool inSection = false;
    int replaced = 0;
    auto beginsWith = [](const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '#') {
            content << line << "\n";
        } else if (beginsWith(line, component)) {
            inSection = true;
            content << line << "\n";
        } else if (!line.empty() && line[0] == '[') {
            inSection = false;
            content << line << "\n";
        } else if (inSection && beginsWith(line, modify_key)) {
            const std::string value = modify_value + "_" + std::to_string(++replaced);
            content << modify_key << "=" << value << "\n";
            update_value.push_back(value);
        } else {
            content << line << "\n";
        }
    }
    in.close();
    std::ofstream out(filename, std::ios::trunc);
    if (!out.is_open()) {
        LOG(ERROR) << "Failed to open configfile!";
        return false;
    }
    out << content.str();
    return true;
}

}  // namespace agent
}  // namespace quor
