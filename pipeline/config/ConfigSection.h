// Internal to the configuration reader: the face every section presents.
// A section is a fixed, ordered table of keys; a key line belongs to the
// first key with which it begins (so "thread_group" precedes "thread").
// Each row says what its key accepts: the reader checks every value with it
// before the key's effect, and a refusal names it.
#pragma once

#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ConfigParser.h"
#include "ConfigValues.h"
#include "Parser.h"

namespace sorv {
namespace cfg {

// Registrations queued by the train_ lines of one load run; run in order at
// the end of the text, dropped when the run fails. `checks` hold what each
// line must find once the whole text is read (see checkTrainTargets).
struct TrainQueue : std::vector<std::function<void()>> {
    std::vector<std::function<bool()>> checks;
};

struct KeyRule;

struct KeyContext {
    Parser& store;
    int line;  // 1-based number of the key line in the text
    TrainQueue& train;
    const char* source = "";  // what the text is, for refusals: a path, or "the configuration text"
    const char* text = "";    // the key line as read (NUL-terminated, final '\r' removed)
    const KeyRule* rule = nullptr;  // the key that takes the line
    // Set by a key's effect that refuses an accepted value for a reason
    // of its own; the refusal then says it in place of what the key takes.
    std::string why{};
};

// What a key accepts: the form of its value and its bounds.
struct Accepts {
    enum Form : unsigned char {
        ANY,          // any text, or none: never refused
        TEXT,         // a text of at least one character
        INTEGER,      // an integer value from lo to hi
        REAL,         // a real value from lo to hi, neither not-a-number nor infinite
        FLAG,         // "true" or "false"
        WORDS,        // one of the words of `words`, which '|' separates
        MASK,         // '0' and '1' characters
        HOOK,         // path[:function]
        OBJECT_HOOK,  // path[:function[:parameter]]
        RANGE,        // <minimum>:<maximum>, each a value of the key it tunes
        TUPLE,        // "(a,b,...)" of lo integers, or no value; `words` tells the fields
    };
    Form form;
    double lo = 0, hi = 0;         // both included; every int is exact in a double
    const char* words = nullptr;   // WORDS, TUPLE
    const char* note = nullptr;    // said after the form, or null
};

constexpr Accepts anything() { return {Accepts::ANY}; }
constexpr Accepts text(const char* note = nullptr) { return {Accepts::TEXT, 0, 0, nullptr, note}; }
constexpr Accepts integer(int lo, int hi, const char* note = nullptr) {
    return {Accepts::INTEGER, double(lo), double(hi), nullptr, note};
}
// An integer of at least 0: counts, sizes, indices.
constexpr Accepts count() { return integer(0, INT_MAX); }
constexpr Accepts anyInteger() { return integer(INT_MIN, INT_MAX); }
constexpr Accepts real(double lo, double hi) { return {Accepts::REAL, lo, hi}; }
constexpr Accepts flag() { return {Accepts::FLAG}; }
constexpr Accepts words(const char* alternatives) { return {Accepts::WORDS, 0, 0, alternatives}; }
constexpr Accepts mask() { return {Accepts::MASK}; }
constexpr Accepts hook() { return {Accepts::HOOK}; }
constexpr Accepts objectHook() { return {Accepts::OBJECT_HOOK}; }
constexpr Accepts range() { return {Accepts::RANGE}; }
constexpr Accepts tuple(int fields, const char* description) {
    return {Accepts::TUPLE, double(fields), double(fields), description};
}

// Stage tags: what the stage graph can name.
constexpr Accepts stageTag() { return integer(0, kStageTagLimit - 1); }

// A value its key accepts, as read in the key's form.
struct KeyValue {
    const char* text;  // the text after the first '=', or null without one
    int integer = 0;   // INTEGER
    double real = 0;   // REAL
    bool flag = false; // FLAG
    int fields[5] = {0, 0, 0, 0, 0};  // TUPLE: as read, zeros without a value
};

// The key's effect on the store, given a value its form accepts. Returns
// false to refuse it for a reason beyond the form (set ctx.why to say what
// is allowed then, or leave it empty for the form's words).
using KeyHandler = bool (*)(KeyContext& ctx, const KeyValue& value);

struct KeyRule {
    const char* key;
    std::size_t len;
    Accepts accepts;
    const char* refusal;  // the key's message, as "Invalid Encode gop!"
    KeyHandler handle;
    ConfigKeyRole role;
    // Done before the value is checked, refused or not (may be null).
    void (*first)(Parser&) = nullptr;
};

// A key whose value is a setting.
template <std::size_t N>
constexpr KeyRule key(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle,
                      void (*first)(Parser&) = nullptr) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::SETTING, first};
}

// A key whose value names a Python file that the pipeline imports and runs.
template <std::size_t N>
constexpr KeyRule hookKey(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::HOOK};
}

// A key whose value names a file that the pipeline writes.
template <std::size_t N>
constexpr KeyRule outputKey(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::OUTPUT_FILE};
}

// A key whose value names the media the pipeline reads (a file or a URL).
template <std::size_t N>
constexpr KeyRule inputKey(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::INPUT};
}

// A key whose value names a file that the pipeline reads.
template <std::size_t N>
constexpr KeyRule readKey(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::READ_FILE};
}

// A key whose value names a network file that the pipeline loads.
template <std::size_t N>
constexpr KeyRule modelKey(const char (&name)[N], Accepts accepts, const char* refusal, KeyHandler handle) {
    return KeyRule{name, N - 1, accepts, refusal, handle, ConfigKeyRole::MODEL_FILE};
}

class Section {
public:
    // `header` is the section's header literal, as refusals name it.
    // `name` appears in "wrong param <line> in <name>" for lines that match
    // no key; null makes such lines silent. `onHeader` is the header's
    // effect on the store (may be null).
    template <std::size_t N>
    Section(const KeyRule (&rules)[N], const char* header, const char* name, void (*onHeader)(Parser&) = nullptr)
        : m_rules(rules), m_count(N), m_header(header), m_name(name), m_onHeader(onHeader) {}

    void enter(Parser& store) const {
        if (m_onHeader) m_onHeader(store);
    }

    // The key that takes a key line: the first with which the line begins;
    // null when none does.
    const KeyRule* match(const char* line) const;
    // The key named exactly `key`, or null.
    const KeyRule* find(const char* key) const;

    const char* header() const { return m_header; }

    // Dispatches ctx.text, a key line. Returns false, after logging the
    // key's refusal, when the matching key refused its value.
    bool handleLine(KeyContext& ctx) const;

    // What `rule` of this section accepts, in words ("[Decode] tag takes an
    // integer from 0 to 255").
    std::string takes(const KeyRule& rule) const;
    // The same without the section and key ("an integer from 0 to 255").
    std::string accepted(const KeyRule& rule) const;

private:
    const KeyRule* m_rules;
    std::size_t m_count;
    const char* m_header;
    const char* m_name;
    void (*m_onHeader)(Parser&);
};

const Section& inferenceSection();
const Section& systemSection();
const Section& decodeSection();
const Section& demuxSection();
const Section& vppSection();
const Section& genericSection();
const Section& imageInputSection();
const Section& encodeSection();

// What the thread_group keys of [Decode], [Vpp] and [Encode] need besides
// a text.
constexpr const char* kAfterSystemThreadGroup = "once a [System] thread_group line came before it";
// Appends `text` to `list` once a [System] thread_group line has been read;
// refuses it (false) before.
bool appendStageThreadGroup(KeyContext& ctx, std::vector<std::string>& list, const char* text);

// Reads `value` in the form of `accepts` into `out`; false when the form
// refuses it. Only RANGE is not read here (its key's effect reads it).
bool readValue(const Accepts& accepts, const char* value, KeyValue& out);

// Where a line stands and what it holds, as refusals name it:
//   Line 9 of a.cfg, "gop=0"
std::string lineText(int line, const char* source, const char* text);

// The refusal of a line: `refusal` (the key's own message), then where it
// stands and what it holds, then `reason`:
//   Invalid Encode gop! Line 9 of a.cfg, "gop=0": [Encode] gop takes an integer from 1 to 250
std::string refusalText(const char* refusal, int line, const char* source, const char* text,
                        const std::string& reason);

// Reads an output value: "(a,b,...)" with exactly `count` integers (blanks
// may stand around each), or no value at all (null or empty), which leaves
// the fields as they are. False for anything else: a value that is not in
// this form, with fewer or more numbers, or with other characters in or
// after them, is refused, not read in part.
bool readIntTuple(const char* text, int* fields, int count);

}  // namespace cfg
}  // namespace sorv
