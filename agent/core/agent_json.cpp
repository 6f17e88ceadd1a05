/*
 * Writes JSON text to a stream piece by piece. The symbol overload emits one punctuation character
 * and `quoted` escapes text. Each keyed overload is built from those two: a quoted key, a
 * separator, the value, then a trailing symbol.
 */
#include "agent_json.h"

#include <cmath>
#include <cstdio>

namespace quor {
namespace agent {

std::ostream& JsonHelper::serialize(std::ostream& os, JsonSymbol symbol) {
    switch (symbol) {
        case OBJECT_START: return os << '{';
        case OBJECT_END: return os << '}';
        case ARRAY_START: return os << '[';
        case ARRAY_END: return os << ']';
        case COMMA: return os << ',';
        case COLON: return os << ':';
        default: return os;
    }
}

std::ostream& JsonHelper::quoted(std::ostream& os, const std::string& text) {
    os << '"';
    // Each char is read as unsigned, so bytes 0x80 and up compare above 0x20 and pass through
    // unchanged, which keeps UTF-8 sequences intact. A signed char would make them negative, and
    // they would be escaped one by one.
    for (unsigned char c : text) {
        switch (c) {
            case '"': os << "\\\""; break;
            case '\\': os << "\\\\"; break;
            case '\b': os << "\\b"; break;
            case '\f': os << "\\f"; break;
            case '\n': os << "\\n"; break;
            case '\r': os << "\\r"; break;
            case '\t': os << "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    os << buf;
                } else {
                    os << static_cast<char>(c);
                }
        }
    }
    return os << '"';
}

std::ostream& JsonHelper::serialize(std::ostream& os, const std::string& key, JsonSymbol symbol) {
    quoted(os, key);
    switch (symbol) {
        case ARRAY_START: return os << ": [";
        case COLON: return os << ": ";
        case OBJECT_START: return os << ": {";
        default: return os;
    }
}

std::ostream& JsonHelper::serialize(std::ostream& os, const std::string& key, const std::string& value,
                                    JsonSymbol symbol) {
    // COLON makes the key end in ": ", so the quoted value follows directly.
    serialize(os, key, COLON);
    quoted(os, value);
    return serialize(os, symbol);
}

std::ostream& JsonHelper::serialize(std::ostream& os, const char* key, unsigned long value, JsonSymbol symbol) {
    // A null key is written as the empty key "".
    serialize(os, std::string(key ? key : ""), COLON) << value;
    return serialize(os, symbol);
}

std::ostream& JsonHelper::serialize(std::ostream& os, const char* key, long value, JsonSymbol symbol) {
    serialize(os, std::string(key ? key : ""), COLON) << value;
    return serialize(os, symbol);
}

std::ostream& JsonHelper::serialize(std::ostream& os, const char* key, double value, JsonSymbol symbol) {
    serialize(os, std::string(key ? key : ""), COLON);
    // The stream would print NaN or infinity as words such as nan or inf, which are not JSON
    // literals.
    if (std::isfinite(value)) {
        os << value;
    } else {
        os << "null";
    }
    return serialize(os, symbol);
}

}  // namespace agent
}  // namespace quor
