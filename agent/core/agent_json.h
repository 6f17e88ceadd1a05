// Minimal JSON text writer. The caller composes a document piece by piece
// (it keeps no nesting state and checks no structure); each overload appends
// one piece to the stream and returns it.
//
// Keys and text values are escaped (quotes, backslashes, control
// characters), so any text makes valid JSON; numbers use the stream's
// current settings, and a non-finite floating value is written as null.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quor {
namespace agent {

// Punctuation written after an item (or alone).
enum JsonSymbol : int32_t {
    DEFAULT = 0,       // nothing
    OBJECT_START = 1,  // "{"
    OBJECT_END = 2,    // "}"
    ARRAY_START = 3,   // "["
    ARRAY_END = 4,     // "]"
    COMMA = 5,         // ","
    COLON = 6,         // ":"
};

class JsonHelper {
public:
    // The symbol's text; a value outside 0..6 writes nothing.
    static std::ostream& serialize(std::ostream& os, JsonSymbol symbol);
    // "key", then by symbol: ARRAY_START ": [", COLON ": ", OBJECT_START ": {",
    // anything else nothing.
    static std::ostream& serialize(std::ostream& os, const std::string& key, JsonSymbol symbol);
    // "key": "value" followed by the symbol's text.
    static std::ostream& serialize(std::ostream& os, const std::string& key, const std::string& value,
                                   JsonSymbol symbol);
    // "key": <number> followed by the symbol's text.
    static std::ostream& serialize(std::ostream& os, const char* key, unsigned long value, JsonSymbol symbol);
    static std::ostream& serialize(std::ostream& os, const char* key, long value, JsonSymbol symbol);
    static std::ostream& serialize(std::ostream& os, const char* key, double value, JsonSymbol symbol);

    // `text` as a quoted JSON string.
    static std::ostream& quoted(std::ostream& os, const std::string& text);
};

}  // namespace agent
}  // namespace quor
