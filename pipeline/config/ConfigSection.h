// Internal to the configuration reader: the face every section presents.
// A section is a fixed, ordered table of keys; a key line belongs to the
// first key with which it begins (so "thread_group" precedes "thread").
#pragma once

#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ConfigParser.h"
#include "Parser.h"

namespace sorv {
namespace cfg {

// Registrations queued by the train_ lines of one load run; run in order at
// the end of the text, dropped when the run fails. `checks` hold what each
// line must find once the whole text is read (see checkTrainTargets).
struct TrainQueue : std::vector<std::function<void()>> {
    std::vector<std::function<bool()>> checks;
};

struct KeyContext {
    Parser& store;
    int line;  // 1-based number of the key line in the text
    TrainQueue& train;
};

// Handles one key line. `value` is the text after the first '=' of the line,
// or null when there is none. Returns false after logging the key's error.
using KeyHandler = bool (*)(KeyContext& ctx, const char* value);

struct KeyRule {
    const char* key;
    std::size_t len;
    KeyHandler handle;
    ConfigKeyRole role;
};

// A key whose value is a setting.
template <std::size_t N>
constexpr KeyRule key(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::SETTING};
}

// A key whose value names a Python file that the pipeline imports and runs.
template <std::size_t N>
constexpr KeyRule hookKey(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::HOOK};
}

// A key whose value names a file that the pipeline writes.
template <std::size_t N>
constexpr KeyRule outputKey(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::OUTPUT_FILE};
}

// A key whose value names the media the pipeline reads (a file or a URL).
template <std::size_t N>
constexpr KeyRule inputKey(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::INPUT};
}

// A key whose value names a file that the pipeline reads.
template <std::size_t N>
constexpr KeyRule readKey(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::READ_FILE};
}

// A key whose value names a network file that the pipeline loads.
template <std::size_t N>
constexpr KeyRule modelKey(const char (&name)[N], KeyHandler handle) {
    return KeyRule{name, N - 1, handle, ConfigKeyRole::MODEL_FILE};
}

class Section {
public:
    // `name` appears in "wrong param <line> in <name>" for lines that match
    // no key; null makes such lines silent. `onHeader` is the header's
    // effect on the store (may be null).
    template <std::size_t N>
    Section(const KeyRule (&rules)[N], const char* name, void (*onHeader)(Parser&) = nullptr)
        : m_rules(rules), m_count(N), m_name(name), m_onHeader(onHeader) {}

    void enter(Parser& store) const {
        if (m_onHeader) m_onHeader(store);
    }

    // The key that takes a key line: the first with which the line begins;
    // null when none does.
    const KeyRule* match(const char* line) const;

    // Dispatches a key line (NUL-terminated, final '\r' removed). Returns
    // false when the matching key refused its value.
    bool handleLine(KeyContext& ctx, const char* line) const;
    // Runs the rule of the key named exactly `key` on `value`, as a key line
    // would, into ctx's store; true when the rule accepts the value (logged
    // as the key's error otherwise, or when the section has no such key).
    bool applyKey(KeyContext& ctx, const char* key, const char* value) const;

private:
    const KeyRule* m_rules;
    std::size_t m_count;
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

// ---- Key forms shared by the sections; each logs `msg` and returns false
// when the value is missing or refused. ----

// Logs a configuration error text (ending in "\n") at error level.
bool fail(const char* msg);

// Integer value from lo to hi (both included) into `out`.
bool readIntIn(const char* v, int lo, int hi, const char* msg, int& out);
bool setIntIn(int& dst, const char* v, int lo, int hi, const char* msg);
bool appendIntIn(std::vector<int>& list, const char* v, int lo, int hi, const char* msg);
// Integer value of at least 0.
bool appendCount(std::vector<int>& list, const char* v, const char* msg);
bool setCount(int& dst, const char* v, const char* msg);
bool appendText(std::vector<std::string>& list, const char* v, const char* msg);
// Text of '0' and '1' characters.
bool appendAffinity(std::vector<std::string>& list, const char* v, const char* msg);
bool appendHookValue(PyHookList& hook, const char* v, const char* msg);
bool appendObjectHookValue(PyObjectHookList& hook, const char* v, const char* msg);
// Text accepted only once a [System] thread_group line has been read.
bool appendStageThreadGroup(KeyContext& ctx, std::vector<std::string>& list, const char* v, const char* msg);
// Flag value ("true" / "false").
bool setFlag(bool& dst, const char* v, const char* msg);
// Flag value; "true" ORs `bit` into `mask`, "false" changes nothing.
bool flagBit(int& mask, int bit, const char* v, const char* msg);

// Reads an output value: "(a,b,...)" with exactly `count` integers (blanks
// may stand around each), or no value at all (null or empty), which leaves
// the fields as they are. False for anything else: a value that is not in
// this form, with fewer or more numbers, or with other characters in or
// after them, is refused, not read in part.
bool readIntTuple(const char* text, int* fields, int count);

}  // namespace cfg
}  // namespace sorv
