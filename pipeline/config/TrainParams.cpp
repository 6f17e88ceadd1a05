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

// Range value "min:max"; without ':' the maximum is 0.
template <typename T>
void readRange(const char* v, T& min, T& max) {
    min = readAs<T>(v);
    const char* colon = std::strchr(v, ':');
    max = colon ? readAs<T>(colon + 1) : T(0);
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
    readRange(v, min, max);
    const std::size_t pos = values.size() - 1;
    Parser* store = &ctx.store;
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
    readRange(v, min, max);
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
