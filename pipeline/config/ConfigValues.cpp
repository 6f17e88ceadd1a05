/*
 * Implements the shared value readers and refusal texts declared in the header. Three functions
 * build the density, time and image-density refusal messages. The read functions turn the text
 * after a key's '=' into an int, a double or a three-way flag. The append functions split a hook
 * text at ':' and push one entry onto each of the hook's parallel lists, so the file, function and
 * parameter lists keep the same length after every call.
 */
#include "ConfigValues.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sorv {
namespace cfg {

std::string densityFault(int density) {
    return "[System] density is " + std::to_string(density) + ": a pipeline runs at least 1 stream";
}

std::string timeFault(int time) {
    return "[System] time (the launcher's -t) is " + std::to_string(time) +
           ": it is the number of frames each stage handles per pass and stream, so the run would process no frame; "
           "give " + std::to_string(kMinTime) + " or more";
}

std::string imageDensityFault(int density) {
    return "[System] density is " + std::to_string(density) +
           ", but the pipeline has [ImageInput] sections: images are fed to one stream, so a pipeline with image "
           "inputs runs with density 1";
}

int readInt(const char* value) {
    if (!value) return 0;
    // strtol stops at the first non-digit, so "12abc" reads as 12. The two checks below clamp only
    // where long is wider than int: "3000000000" becomes INT_MAX.
    long v = std::strtol(value, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double readReal(const char* value) { return value ? std::strtod(value, nullptr) : 0.0; }

int readFlag(const char* value) {
    if (!value) return -1;
    if (std::strcmp(value, "true") == 0) return 1;
    if (std::strcmp(value, "false") == 0) return 0;
    // Any other spelling, such as "True", "1" or an empty text, gives -1, which a caller can tell
    // apart from both real answers.
    return -1;
}

bool isBitMask(const char* value) {
    if (!hasValue(value)) return false;
    for (const char* p = value; *p; ++p)
        if (*p != '0' && *p != '1') return false;
    return true;
}

void appendHook(PyHookList& hook, const char* value) {
    // value must not be null, since strchr needs a string. Only the first ':' splits, so
    // "a.py:run:x" gives the function "run:x".
    const char* colon = std::strchr(value, ':');
    if (!colon) {
        hook.m_vFile.emplace_back(value);
        hook.m_vFunc.emplace_back("main");
        return;
    }
    // The (pointer, length) form takes only the characters before the colon. "a.py:" gives an
    // empty function name rather than "main".
    hook.m_vFile.emplace_back(value, colon - value);
    hook.m_vFunc.emplace_back(colon + 1);
}

void appendObjectHook(PyObjectHookList& hook, const char* value) {
    const char* colon = std::strchr(value, ':');
    if (!colon) {
        hook.m_vFile.emplace_back(value);
        hook.m_vFunc.emplace_back("main");
        // The empty parameter keeps the three lists aligned by index with the hook just added.
        hook.m_vParam.emplace_back();
        return;
    }
    hook.m_vFile.emplace_back(value, colon - value);
    const char* func = colon + 1;
    // For example, "m.py:f:3" gives the file "m.py", the function "f" and the parameter "3", while
    // "m.py:f" gives an empty parameter.
    const char* second = std::strchr(func, ':');
    if (!second) {
        hook.m_vFunc.emplace_back(func);
        hook.m_vParam.emplace_back();
        return;
    }
    hook.m_vFunc.emplace_back(func, second - func);
    hook.m_vParam.emplace_back(second + 1);
}

}  // namespace cfg
}  // namespace sorv
