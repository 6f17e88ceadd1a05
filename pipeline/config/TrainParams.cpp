/*
 * Turns train_ key lines into registrations with the optimizer that run later. Each accepted line
 * reads a min:max range and checks both ends against the rule of the key it tunes. It then pushes
 * a closure onto ctx.train that registers the parameter when run. List keys also push a check onto
 * ctx.train.checks, which checkTrainTargets runs once the whole text is read. The setters hold the
 * store by pointer and, for lists, reach the element by member pointer and index, so they write
 * into whatever the store holds when the optimizer calls them.
 */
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

// Only the int and double specializations below are defined, so readRange and the queue helpers
// work for those two types alone.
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
// %.17g keeps enough digits for the text to read back as the same double, so the tuned rule checks
// exactly the bound that was parsed.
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
    // Any word not matched above, "System" among them, falls to the system section.
    return systemSection();
}

// The key a train_ line tunes: its own name without "train_".
const char* tunedKey(const KeyContext& ctx) { return ctx.rule->key + 6; }

// The stages a section kind makes, and the key that makes each.
struct StageCount {
    std::size_t count;
    const char* by;
};

// A word other than the four named here falls to the count of [Generic] tags.
StageCount stagesOf(const Parser& store, const char* word) {
    if (std::strcmp(word, "Inference") == 0) return {store.m_vInferModel.size(), "model"};
    if (std::strcmp(word, "Encode") == 0) return {store.m_vEncUrl.size(), "url"};
    if (std::strcmp(word, "Decode") == 0) return {store.m_vDecUrl.size(), "url"};
    if (std::strcmp(word, "Vpp") == 0) return {store.m_vVppMode.size(), "mode"};
    return {store.m_vGenericTag.size(), "tag"};
}

// Range value "min:max"; without ':' the maximum is 0. The optimizer sets
// the tuned key to values between the two, so each must be a value the
// tuned key's own rule accepts, and the minimum may not be above the
// maximum. Refused (false, with ctx.why) otherwise.
template <typename T>
bool readRange(KeyContext& ctx, const char* section, const char* v, T& min, T& max) {
    // For "2:8" min is read from the whole text and max from "8". For "3" max becomes 0, so min 3
    // is above max 0 and the range is refused below.
    min = readAs<T>(v);
    const char* colon = std::strchr(v, ':');
    max = colon ? readAs<T>(colon + 1) : T(0);
    const Section& plain = sectionOf(section);
    // A null rule (the section has no such plain key) skips the value checks and leaves only the
    // order check.
    const KeyRule* tuned = plain.find(tunedKey(ctx));
    const struct {
        const char* name;
        T value;
    } bounds[] = {{"minimum", min}, {"maximum", max}};
    for (const auto& bound : bounds) {
        // Each bound is turned back into text so it goes through the same readValue that the tuned
        // key's own lines use.
        const std::string value = text(bound.value);
        KeyValue unused{nullptr};
        if (tuned != nullptr && !readValue(tuned->accepts, value.c_str(), unused)) {
            ctx.why = std::string("the ") + bound.name + " " + value + " is not a value of " + plain.header() + " " +
                      tuned->key + ", which takes " + plain.accepted(*tuned) +
                      " (the range is <minimum>:<maximum>; without ':' the maximum is 0)";
            return false;
        }
    }
    if (min > max) {
        ctx.why = "the minimum " + text(min) + " is above the maximum " + text(max) +
                  " (the range is <minimum>:<maximum>; without ':' the maximum is 0)";
        return false;
    }
    return true;
}

// Appends the closure that, at the end of the text, hands the parameter to
// the optimizer the store then reaches (if any).
template <typename T>
void queue(KeyContext& ctx, std::string name, T cur, T min, T max,
           std::function<const T&(std::string, const T&)> setter) {
    Parser* store = &ctx.store;
    // The current value is the one the store holds when the line is read, not when the closure
    // registers it.
    ctx.train.push_back([store, name = std::move(name), cur, min, max, setter = std::move(setter)]() {
        // lock() gives null when no optimizer was set or it is gone; the registration is then
        // skipped without a message.
        std::shared_ptr<ParamOptimizerIF> opt = store->m_wpOptimizer.lock();
        if (!opt) return;
        opt->regist<double, T>(name, cur, min, max, setter);
    });
}

// The element tuned is fixed now as the last one present, so later lines of the same key append
// after it and leave pos pointing at the same element.
template <typename T>
bool queueList(KeyContext& ctx, const char* v, std::vector<T> ParserStore::*list, const char* section,
               bool withCount) {
    const char* key = tunedKey(ctx);
    const std::vector<T>& values = ctx.store.*list;
    // With nothing pushed yet there is no element to tune, and values.size() - 1 would wrap.
    if (values.empty()) {
        ctx.why = std::string("no ") + sectionOf(section).header() + " " + key +
                  " line comes before it: a train_ line tunes the value of the last such line";
        return false;
    }
    char name[160];
    if (withCount)
        std::snprintf(name, sizeof(name), "%s-%s-%d-%zu", section, key, ctx.line, values.size());
    else
        std::snprintf(name, sizeof(name), "%s-%s-%d", section, key, ctx.line);
    T min, max;
    if (!readRange(ctx, section, v, min, max)) return false;
    const std::size_t pos = values.size() - 1;
    Parser* store = &ctx.store;
    // The stage count is only known after the whole text is read, so the check is deferred. For
    // example, a second cache value (pos 1) with a single mode line gives a count of 1, and 1 < 1
    // fails. Source and text are copied so the closure owns them when it runs.
    ctx.train.checks.push_back([store, section, key, refusal = ctx.rule->refusal, line = ctx.line,
                                source = std::string(ctx.source), text = std::string(ctx.text), pos]() {
        const StageCount stages = stagesOf(*store, section);
        if (pos < stages.count) return true;
        const std::string why = std::string("no stage reads the value it tunes: it is [") + section + "] " + key +
                                " value " + std::to_string(pos + 1) + ", and the configuration makes " +
                                std::to_string(stages.count) + " [" + section + "] stage(s), one per " + stages.by +
                                " line";
        SORV_LOG_ERROR("%s\n", refusalText(refusal, line, source.c_str(), text.c_str(), why).c_str());
        return false;
    });
    // Each call goes through the member pointer and pos again rather than a saved reference, so it
    // sees the vector the store holds at that moment.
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

// Runs the checks in queue order and stops at the first failure, so at most one refusal is logged;
// an empty queue passes.
bool checkTrainTargets(const TrainQueue& train) {
    for (const auto& check : train.checks) {
        if (!check()) return false;
    }
    return true;
}

bool queueListTrain(KeyContext& ctx, const char* v, std::vector<int> ParserStore::*list, const char* section,
                    bool withCount) {
    return queueList<int>(ctx, v, list, section, withCount);
}

bool queueListTrain(KeyContext& ctx, const char* v, std::vector<double> ParserStore::*list, const char* section,
                    bool withCount) {
    return queueList<double>(ctx, v, list, section, withCount);
}

// A single int member has no stage to belong to, so no check is queued and the setter writes the
// member directly.
bool queueSystemTrain(KeyContext& ctx, const char* v, int ParserStore::*entry) {
    char name[160];
    std::snprintf(name, sizeof(name), "System-%s-%d", tunedKey(ctx), ctx.line);
    int min, max;
    if (!readRange(ctx, "System", v, min, max)) return false;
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
