// Text from outside (a configuration line, a request's value) as a message
// shows it, shared by the framework and the agent.
#pragma once

#include <cstddef>
#include <string>

namespace sorv {

// `text` in double quotes, control characters escaped (CR and LF as \r and
// \n, others as \xHH), cut after `maxBytes` bytes ("..." follows then): it
// stays one line of a log or a status and cannot pose as another line.
inline std::string quotedText(const std::string& text, std::size_t maxBytes) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < maxBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += "\"";
    if (text.size() > maxBytes) out += "...";
    return out;
}

}  // namespace sorv
