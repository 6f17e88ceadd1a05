/*
 * Checks and applies the key lines of a configuration section. match picks the first table key
 * that the line begins with. handleLine then runs the key's first callback, reads the text after
 * the first '=' with readValue in the key's form, and passes the result to the key's handler. On a
 * refusal it builds one log line: the key's own message, the line's place and text (cut to
 * kShownBytes), and the reason. The reason is either the handler's ctx.why or what the key
 * accepts, in words built by formText. The remaining helpers split '|' alternatives and read
 * "(a,b,...)" integer tuples.
 */
#include "ConfigSection.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ConfigValues.h"
#include "RepeatedLog.h"
#include "sorv_log.h"

namespace sorv {
namespace cfg {
namespace {

// Most bytes of a line a refusal shows: the line may come from a remote
// client, and stays one line of the log.
constexpr std::size_t kShownBytes = 160;

// "%.17g" gives enough digits to round-trip any double, and integer bounds print without a decimal
// point (255 prints as "255"). Infinities are spelled as words, not left to printf's own spelling.
std::string number(double v) {
    if (std::isinf(v)) return v > 0 ? "infinity" : "-infinity";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// True when `value` is one of the '|'-separated `alternatives`.
bool isOneOf(const char* value, const char* alternatives) {
    // The whole value must equal one alternative: both length and bytes are compared. So "GP" and
    // "GPUX" both fail against "CPU|GPU", and the comparison is case-sensitive.
    const std::size_t len = std::strlen(value);
    for (const char* p = alternatives;;) {
        const char* end = std::strchr(p, '|');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n == len && std::strncmp(p, value, n) == 0) return true;
        if (!end) return false;
        p = end + 1;
    }
}

// "a, b or c" from "a|b|c".
std::string alternativesText(const char* alternatives) {
    // Joins the alternatives with commas and a final "or": "CPU|GPU|VPU" gives "CPU, GPU or VPU",
    // "a|b" gives "a or b", and a single word stands alone.
    std::vector<std::string> words;
    for (const char* p = alternatives;;) {
        const char* end = std::strchr(p, '|');
        words.emplace_back(p, end ? static_cast<std::size_t>(end - p) : std::strlen(p));
        if (!end) break;
        p = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
        out += words[i];
    }
    return out;
}

// The form of `accepts` in words, without its note. `tuned` is the
// section and key a RANGE tunes.
std::string formText(const Accepts& a, const Section* section, const char* tuned) {
    // Integer wording follows the bounds. count() reads "an integer of at least 0", and integer(0,
    // 1) reads "the integer 0 or 1". Only the full int range reads as plain "an integer".
    switch (a.form) {
        case Accepts::ANY: return "any text, or none";
        case Accepts::TEXT: return "a text of at least one character";
        case Accepts::INTEGER:
            if (a.lo == INT_MIN && a.hi == INT_MAX) return "an integer";
            if (a.hi == INT_MAX) return "an integer of at least " + number(a.lo);
            if (a.hi == a.lo + 1) return "the integer " + number(a.lo) + " or " + number(a.hi);
            return "an integer from " + number(a.lo) + " to " + number(a.hi);
        case Accepts::REAL:
            if (std::isinf(a.hi)) return "a finite number of at least " + number(a.lo);
            return "a number from " + number(a.lo) + " to " + number(a.hi);
        case Accepts::FLAG: return "true or false";
        case Accepts::WORDS: return alternativesText(a.words);
        case Accepts::MASK: return "a mask of '0' and '1' characters, one per CPU (as 11110000)";
        case Accepts::HOOK: return "a Python hook, <file>[:<function>]";
        case Accepts::OBJECT_HOOK: return "a Python hook, <file>[:<function>[:<parameter>]]";
        // A RANGE describes each end as a value of the key it tunes, so the wording quotes that
        // key's own accepted text. When this section has no such key, only the bare range form is
        // given.
        case Accepts::RANGE: {
            const KeyRule* plain = section ? section->find(tuned) : nullptr;
            if (plain == nullptr) return "a range <minimum>:<maximum>";
            return std::string("a range <minimum>:<maximum> of values of ") + section->header() + " " + tuned + " (" +
                   section->accepted(*plain) + "), the minimum not above the maximum";
        }
        case Accepts::TUPLE: return a.words ? a.words : "a list of integers in parentheses";
    }
    return "";
}

}  // namespace

// Only the key's len characters are compared, and no '=' is required after them. The first row in
// table order wins, so a key that is a prefix of another key must come after it in the table.
const KeyRule* Section::match(const char* line) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        if (std::strncmp(line, m_rules[i].key, m_rules[i].len) == 0) return &m_rules[i];
    }
    return nullptr;
}

// Unlike match, this requires the whole key name to be equal.
const KeyRule* Section::find(const char* key) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        if (std::strcmp(m_rules[i].key, key) == 0) return &m_rules[i];
    }
    return nullptr;
}

std::string Section::accepted(const KeyRule& rule) const {
    // A train_ key tunes the plain key of the same name: "train_gop" looks up "gop".
    const char* tuned = std::strncmp(rule.key, "train_", 6) == 0 ? rule.key + 6 : rule.key;
    std::string text = formText(rule.accepts, this, tuned);
    if (rule.accepts.note) text += std::string(", ") + rule.accepts.note;
    return text;
}

std::string Section::takes(const KeyRule& rule) const {
    return std::string(m_header) + " " + rule.key + " takes " + accepted(rule);
}

// A line that no key takes is logged only when it is non-empty and the section has a name, and it
// returns true, so reading goes on. The first callback runs before the value is checked, so it
// takes effect even when the value is refused.
bool Section::handleLine(KeyContext& ctx) const {
    const char* line = ctx.text;
    const KeyRule* rule = match(line);
    if (rule == nullptr) {
        if (line[0] != '\0' && m_name != nullptr) SORV_LOG_ERROR("wrong param %s in %s\n", line, m_name);
        return true;
    }
    if (rule->first) rule->first(ctx.store);
    const char* eq = std::strchr(line, '=');
    KeyValue value{eq ? eq + 1 : nullptr};
    ctx.rule = rule;
    ctx.why.clear();
    if (readValue(rule->accepts, value.text, value) && rule->handle(ctx, value)) return true;

    std::string reason;
    // A reason the handler set takes precedence. Otherwise the reason is built from the form, and
    // the hints below are placed before the key's accepted text.
    if (!ctx.why.empty()) {
        reason = ctx.why;
    } else {
        const Accepts::Form form = rule->accepts.form;
        // ANY and TUPLE accept a missing value, so only the other forms report that none was
        // given.
        if (!hasValue(value.text) && form != Accepts::ANY && form != Accepts::TUPLE) {
            reason = "it gives no value; ";
        } else if (form == Accepts::INTEGER && std::to_string(value.integer) != value.text) {
            reason = "it reads as " + std::to_string(value.integer) + "; ";
        } else if (form == Accepts::REAL) {
            char* end = nullptr;
            std::strtod(value.text, &end);
            // strtod stops at the first character that is not part of a number, so a value like
            // "0.5x" leaves end at 'x' and the message shows the number that was read.
            if (*end != '\0') reason = "it reads as " + number(value.real) + "; ";
        }
        reason += takes(*rule);
    }
    SORV_LOG_ERROR("%s\n", refusalText(rule->refusal, ctx.line, ctx.source, line, reason).c_str());
    return false;
}

// The effect depends on text order: the store's [System] thread-group list must already have an
// entry. The line is refused without setting ctx.why, so the refusal gives the key's accepted
// words.
bool appendStageThreadGroup(KeyContext& ctx, std::vector<std::string>& list, const char* text) {
    if (ctx.store.m_vSysThreadGroup.empty()) return false;
    list.emplace_back(text);
    return true;
}

bool readValue(const Accepts& a, const char* v, KeyValue& out) {
    // The text is stored first so that a refusal message can still show it.
    out.text = v;
    switch (a.form) {
        case Accepts::ANY: return true;
        // The field count comes from lo, which tuple() sets to the number of fields.
        case Accepts::TUPLE: return readIntTuple(v, out.fields, static_cast<int>(a.lo));
        default: break;
    }
    if (!hasValue(v)) return false;
    switch (a.form) {
        case Accepts::INTEGER:
            out.integer = readInt(v);
            return out.integer >= a.lo && out.integer <= a.hi;
        case Accepts::REAL:
            out.real = readReal(v);
            // The isfinite check also rejects NaN, which would otherwise pass no comparison and be
            // refused without a clear cause.
            return std::isfinite(out.real) && out.real >= a.lo && out.real <= a.hi;
        case Accepts::FLAG: {
            const int f = readFlag(v);
            out.flag = f == 1;
            // A negative result means the text is not a flag; out.flag is true only for a result
            // of 1.
            return f >= 0;
        }
        case Accepts::WORDS: return isOneOf(v, a.words);
        case Accepts::MASK: return isBitMask(v);
        // For these forms, any non-empty value passes here (hasValue has already been checked);
        // their keys check the rest.
        default: return true;  // TEXT, HOOK, OBJECT_HOOK, RANGE: any text
    }
}

std::string refusalText(const char* refusal, int line, const char* source, const char* text,
                        const std::string& reason) {
    std::string out(refusal);
    // The key's message may end with a newline; it is dropped so that the refusal stays one log
    // line.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out + " " + lineText(line, source, text) + ": " + reason;
}

std::string lineText(int line, const char* source, const char* text) {
    return "Line " + std::to_string(line) + " of " + source + ", " + quoted(text, kShownBytes);
}

// "( 1, -2 ,3)" with count 3 fills 1, -2 and 3. "(1,2)" with count 3 fails when ')' stands where
// the third ',' is expected.
bool readIntTuple(const char* text, int* fields, int count) {
    if (text == nullptr || *text == '\0') return true;
    auto blanks = [](const char*& p) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    };
    // Values collect in this local array first, so a refused tuple leaves the caller's fields
    // untouched.
    int read[5] = {0, 0, 0, 0, 0};
    if (count < 1 || count > 5) return false;
    const char* p = text;
    blanks(p);
    if (*p++ != '(') return false;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && *p++ != ',') return false;
        blanks(p);
        const char* digits = p;
        // A sign may come before the digits, but a digit must follow it.
        if (*digits == '+' || *digits == '-') ++digits;
        if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
        read[i] = readInt(p);
        // The scan moves past the sign and digits itself, so where p ends does not depend on how
        // far readInt reads.
        p = digits;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        blanks(p);
    }
    if (*p++ != ')') return false;
    blanks(p);
    // Only blanks may follow the closing parenthesis.
    if (*p != '\0') return false;
    std::copy(read, read + count, fields);
    return true;
}

}  // namespace cfg
}  // namespace sorv
