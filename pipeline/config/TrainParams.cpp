#include "TrainParams.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "ConfigValues.h"
#include "ParamOptimizerIF.h"
#include "sorv_log.h"

namespace sorv {
namespace cfg {
namespace {

template <typename T>
T readAs(const char* text);
template <>
int readAs<int>(const char* text) {
    return readInt(text);
}
template <>
double readAs<double>(const char* text) {
    return readReal(text);
}

void logUpdate(const std::string& name, int v) { SORV_LOG_INFO("Update parameter %s to %d\n", name.c_str(), v); }
void logUpdate(const std::string& name, double v) { SORV_LOG_INFO("Update parameter %s to %f\n", name.c_str(), v); }

std::string text(int v) { return std::to_string(v); }
std::string text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

// The section whose plain key a train_ line of section `word` tunes.
const Section& sectionOf(const char* word) {
    if (std::strcmp(word, "Inference") == 0) return inferenceSection();
    if (std::strcmp(word, "Encode") == 0) return encodeSection();
    if (std::strcmp(word, "Decode") == 0) return decodeSection();
    if (std::strcmp(word, "Vpp") == 0) return vppSection();
    if (std::strcmp(word, "Generic") == 0) return genericSection();
    return systemSection();
}

// A store that only receives values being checked.
class ScratchStore final : public Parser {
public:
    bool load(std::function<void()>) override { return true; }
};

// Logs the train_ key's message (without its newline) followed by the line,
// the text of the line and what is wrong with it.
bool refuseLine(int line, const char* key, const char* v, const char* msg, const std::string& why) {
    SORV_LOG_ERROR("%.*s Line %d: train_%s=%s: %s\n", static_cast<int>(std::strlen(msg)) - 1, msg, line, key, v,
                   why.c_str());
    return false;
}

bool refuseLine(const KeyContext& ctx, const char* key, const char* v, const char* msg, const std::string& why) {
    return refuseLine(ctx.line, key, v, msg, why);
}

// The stages a section kind makes, and the key that makes each.
struct StageCount {
    std::size_t count;
    const char* by;
};

StageCount stagesOf(const Parser& store, const char* word) {
    if (std::strcmp(word, "Inference") == 0) return {store.m_vInferModel.size(), "model"};
    if (std::strcmp(word, "Encode") == 0) return {store.m_vEncUrl.size(), "url"};
    if (std::strcmp(word, "Decode") == 0) return {store.m_vDecUrl.size(), "url"};
    if (std::strcmp(word, "Vpp") == 0) return {store.m_vVppMode.size(), "mode"};
    return {store.m_vGenericTag.size(), "tag"};
}

// Range value "min:max"; without ':' the maximum is 0. The optimizer sets
// the plain key to values between the two, so each must be a value the plain
// key's own rule accepts, and the minimum may not be above the maximum.
// Refused with the train_ key's message naming the line otherwise.
template <typename T>
bool readRange(const KeyContext& ctx, const char* section, const char* key, const char* v, const char* msg, T& min,
               T& max) {
    min = readAs<T>(v);
    const char* colon = std::strchr(v, ':');
    max = colon ? readAs<T>(colon + 1) : T(0);
    const Section& plain = sectionOf(section);
    const struct {
        const char* name;
        T value;
    } bounds[] = {{"minimum", min}, {"maximum", max}};
    for (const auto& bound : bounds) {
        ScratchStore scratch;
        TrainQueue unused;
        KeyContext check{scratch, ctx.line, unused};
        const std::string value = text(bound.value);
        if (!plain.applyKey(check, key, value.c_str())) {
            return refuseLine(ctx, key, v, msg,
                              std::string("the ") + bound.name + " " + value + " is not a value " + key + " accepts");
        }
    }
    if (min > max) {
        return refuseLine(ctx, key, v, msg,
                          "the minimum " + text(min) + " is above the maximum " + text(max) +
                              " (the range is <minimum>:<maximum>; without ':' the maximum is 0)");
    }
    return true;
}

// Appends the closure that, at the end of the text, hands the parameter to
// the optimizer the store then reaches (if any).
template <typename T>
void queue(KeyContext& ctx, std::string name, T cur, T min, T max,
           std::function<const T&(std::string, const T&)> setter) {
    Parser* store = &ctx.store;
    ctx.train.push_back([store, name = std::move(name), cur, min, max, setter = std::move(setter)]() {
        std::shared_ptr<ParamOptimizerIF> opt = store->m_wpOptimizer.lock();
        if (!opt) return;
        opt->regist<double, T>(name, cur, min, max, setter);
    });
}

template <typename T>
bool queueList(KeyContext& ctx, const char* v, std::vector<T> ParserStore::*list, const char* section,
               const char* key, bool withCount, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    const std::vector<T>& values = ctx.store.*list;
    if (values.empty()) return fail(msg);  // no element to tune yet
    char name[160];
    if (withCount)
        std::snprintf(name, sizeof(name), "%s-%s-%d-%zu", section, key, ctx.line, values.size());
    else
        std::snprintf(name, sizeof(name), "%s-%s-%d", section, key, ctx.line);
    T min, max;
    if (!readRange(ctx, section, key, v, msg, min, max)) return false;
    const std::size_t pos = values.size() - 1;
    Parser* store = &ctx.store;
    ctx.train.checks.push_back([store, section, key, line = ctx.line, text = std::string(v), msg, pos]() {
        const StageCount stages = stagesOf(*store, section);
        if (pos < stages.count) return true;
        return refuseLine(line, key, text.c_str(), msg,
                          std::string("no stage reads the value it tunes: it is [") + section + "] " + key +
                              " value " + std::to_string(pos + 1) + ", and the configuration makes " +
                              std::to_string(stages.count) + " [" + section + "] stage(s), one per " + stages.by +
                              " line");
    });
    auto setter = [store, list, pos](std::string param, const T& value) -> const T& {
        std::vector<T>& target = store->*list;
        if (pos >= target.size()) {
            // The store was reset and not (yet) read again: nothing to write.
            SORV_LOG_ERROR("Parameter %s no longer designates a configuration value\n", param.c_str());
            return value;
        }
        target[pos] = value;
        logUpdate(param, value);
        return target[pos];
    };
    queue<T>(ctx, name, values[pos], min, max, std::move(setter));
    return true;
}

}  // namespace

bool checkTrainTargets(const TrainQueue& train) {
    for (const auto& check : train.checks) {
        if (!check()) return false;
    }
    return true;
}

bool queueListTrain(KeyContext& ctx, const char* v, std::vector<int> ParserStore::*list, const char* section,
                    const char* key, bool withCount, const char* msg) {
    return queueList<int>(ctx, v, list, section, key, withCount, msg);
}

bool queueListTrain(KeyContext& ctx, const char* v, std::vector<double> ParserStore::*list, const char* section,
                    const char* key, bool withCount, const char* msg) {
    return queueList<double>(ctx, v, list, section, key, withCount, msg);
}

bool queueSystemTrain(KeyContext& ctx, const char* v, int ParserStore::*entry, const char* key, const char* msg) {
    if (!hasValue(v)) return fail(msg);
    char name[160];
    std::snprintf(name, sizeof(name), "System-%s-%d", key, ctx.line);
    int min, max;
    if (!readRange(ctx, "System", key, v, msg, min, max)) return false;
    Parser* store = &ctx.store;
    auto setter = [store, entry](std::string param, const int& value) -> const int& {
        store->*entry = value;
        logUpdate(param, value);
        return store->*entry;
    };
    queue<int>(ctx, name, ctx.store.*entry, min, max, std::move(setter));
    return true;
}

}  // namespace cfg
}  // namespace sorv
