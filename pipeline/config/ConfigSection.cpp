#include "ConfigSection.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "ConfigValues.h"
#include "sorv_log.h"

namespace sorv {
namespace cfg {

const KeyRule* Section::match(const char* line) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        if (std::strncmp(line, m_rules[i].key, m_rules[i].len) == 0) return &m_rules[i];
    }
    return nullptr;
}

bool Section::handleLine(KeyContext& ctx, const char* line) const {
    if (const KeyRule* rule = match(line)) {
        const char* eq = std::strchr(line, '=');
        return rule->handle(ctx, eq ? eq + 1 : nullptr);
    }
    if (line[0] != '\0' && m_name != nullptr) SORV_LOG_ERROR("wrong param %s in %s\n", line, m_name);
    return true;
}

bool Section::applyKey(KeyContext& ctx, const char* key, const char* value) const {
    for (std::size_t i = 0; i < m_count; ++i) {
        if (std::strcmp(m_rules[i].key, key) == 0) return m_rules[i].handle(ctx, value);
    }
    SORV_LOG_ERROR("No key %s in section %s\n", key, m_name ? m_name : "");
    return false;
}

bool fail(const char* msg) {
    SORV_LOG_ERROR("%s", msg);
    return false;
}

bool readIntIn(const char* v, int lo, int hi, const char* msg, int& out) {
    if (!hasValue(v)) return fail(msg);
    out = readInt(v);
    if (out < lo || out > hi) return fail(msg);
    return true;
}

bool setIntIn(int& dst, const char* v, int lo, int hi, const char* msg) {
    int x;
    if (!readIntIn(v, lo, hi, msg, x)) return false;
    dst = x;
    return true;
}

bool appendIntIn(std::vector<int>& list, const char* v, int lo, int hi, const char* msg) {
    int x;
    if (!readIntIn(v, lo, hi, msg, x)) return false;
    list.push_back(x);
    return true;
}

bool appendCount(std::vector<int>& list, const char* v, const char* msg) {
    return appendIntIn(list, v, 0, INT_MAX, msg);
}

bool setCount(int& dst, const char* v, const char* msg) { return setIntIn(dst, v, 0, INT_MAX, msg); }

bool appendText(std::vector<std::string>& list, const char* v, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    list.emplace_back(v);
    return true;
}

bool appendAffinity(std::vector<std::string>& list, const char* v, const char* msg) {
    if (!isBitMask(v)) return fail(msg);
    list.emplace_back(v);
    return true;
}

bool appendHookValue(PyHookList& hook, const char* v, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    appendHook(hook, v);
    return true;
}

bool appendObjectHookValue(PyObjectHookList& hook, const char* v, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    appendObjectHook(hook, v);
    return true;
}

bool appendStageThreadGroup(KeyContext& ctx, std::vector<std::string>& list, const char* v, const char* msg) {
    if (ctx.store.m_vSysThreadGroup.empty()) return fail(msg);
    return appendText(list, v, msg);
}

bool setFlag(bool& dst, const char* v, const char* msg) {
    int f = readFlag(v);
    if (f < 0) return fail(msg);
    dst = f == 1;
    return true;
}

bool flagBit(int& mask, int bit, const char* v, const char* msg) {
    int f = readFlag(v);
    if (f < 0) return fail(msg);
    if (f == 1) mask |= bit;
    return true;
}

bool readIntTuple(const char* text, int* fields, int count) {
    if (text == nullptr || *text == '\0') return true;
    auto blanks = [](const char*& p) {
        while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    };
    std::vector<int> read(static_cast<size_t>(count));
    const char* p = text;
    blanks(p);
    if (*p++ != '(') return false;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && *p++ != ',') return false;
        blanks(p);
        const char* digits = p;
        if (*digits == '+' || *digits == '-') ++digits;
        if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
        read[static_cast<size_t>(i)] = readInt(p);
        p = digits;
        while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
        blanks(p);
    }
    if (*p++ != ')') return false;
    blanks(p);
    if (*p != '\0') return false;
    std::copy(read.begin(), read.end(), fields);
    return true;
}

}  // namespace cfg
}  // namespace sorv
