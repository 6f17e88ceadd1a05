// The names under which stages hand each other buffers, and the note a stage
// leaves its routine when a read names a buffer the frame does not carry.
//
// Every name that crosses a connector carries the sending stage's tag and a
// '-' in front ("2-dec_output_176x144"); a name that passed several stages
// carries several ("5-3-output0").
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ExecuteParam.h"

namespace sorv {

// A decoder's picture of w x h pixels.
inline std::string decodeOutputName(int width, int height) {
    return "dec_output_" + std::to_string(width) + "x" + std::to_string(height);
}

// Output i of a scaling routine.
inline std::string scalingOutputName(size_t index) { return "output" + std::to_string(index); }

// The name without its tag prefixes: "dec_output_176x144" for
// "2-dec_output_176x144". A name without a prefix is returned as it is.
inline std::string untaggedName(const std::string& name) { return name.substr(tagPrefixLength(name)); }

// Where the scaling and inference stages leave, in their m_mapInputs, the
// names a frame (or group of frames) carries when a read names a buffer
// that none of them carries: a plain text buffer of the names in name
// order, one per line. A routine that removes it before a read finds it
// after the read only when the read missed; reading this key itself as a
// name is such a miss, a way to ask the scaling stage what the frame holds.
constexpr char kInputNamesKey[] = "stage:input-names";

inline void leaveInputNames(ExecuteParam& param, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += n + "\n";
    param.m_mapInputs[kInputNamesKey] = makeOwnedCopy(text.data(), static_cast<int>(text.size()));
}

// The names left by the last read that missed. False when none were left
// (no read missed since the key was removed, or the stage had no frame).
inline bool inputNamesLeft(const ExecuteParam& param, std::vector<std::string>& names) {
    names.clear();
    auto it = param.m_mapInputs.find(kInputNamesKey);
    if (it == param.m_mapInputs.end() || !it->second || it->second->m_buf == nullptr) return false;
    const std::string text(static_cast<const char*>(it->second->m_buf), static_cast<size_t>(it->second->m_len));
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// "2-pts, 2-dec_output_176x144" for messages; "no buffer at all" for none.
inline std::string joinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? "no buffer at all" : text;
}

}  // namespace sorv
