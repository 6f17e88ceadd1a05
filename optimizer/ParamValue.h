// Value arithmetic shared by the optimizers (internal header). Integer
// arithmetic wraps and conversions from double saturate, so that parameters
// whose range nears the limits of their type give defined results.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "OptimizedParam.h"

namespace sorv {
namespace optval {

// The type in which differences of T are taken: int for short, T otherwise.
template <typename T>
using Wide = typename std::conditional<std::is_same<T, short>::value, int, T>::type;

// a - b in Wide<T>, wrapping on overflow for integer types.
template <typename T>
Wide<T> diff(T a, T b) {
    using W = Wide<T>;
    if constexpr (std::is_integral<W>::value) {
        using U = typename std::make_unsigned<W>::type;
        return static_cast<W>(static_cast<U>(static_cast<W>(a)) - static_cast<U>(static_cast<W>(b)));
    } else {
        return a - b;
    }
}

// a + b in T, wrapping on overflow for integer types.
template <typename T>
T add(T a, T b) {
    if constexpr (std::is_integral<T>::value) {
        using W = typename std::conditional<(sizeof(T) < sizeof(int)), int, T>::type;
        using U = typename std::make_unsigned<W>::type;
        return static_cast<T>(static_cast<W>(static_cast<U>(static_cast<W>(a)) + static_cast<U>(static_cast<W>(b))));
    } else {
        return a + b;
    }
}

// double to T: truncation toward zero for integer types (saturating outside
// the type's range, NaN gives 0), rounding for floating types.
template <typename T>
T fromDouble(double v) {
    if constexpr (std::is_integral<T>::value) {
        if (std::isnan(v)) return 0;
        if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(v);
    } else {
        return static_cast<T>(v);
    }
}

// The current value of a parameter object known to hold T.
template <typename T>
T& cur(OptimizedParamIF& p) {
    return *static_cast<T*>(p.cur());
}
template <typename T>
T& upper(OptimizedParamIF& p) {
    return *static_cast<T*>(p.max());
}
template <typename T>
T& lower(OptimizedParamIF& p) {
    return *static_cast<T*>(p.min());
}

// True when `p` is an OptimizedParam<T>.
template <typename T>
bool holds(OptimizedParamIF& p) {
    return dynamic_cast<OptimizedParam<T>*>(&p) != nullptr;
}

// Gives every entry of `params` an object of its own before its values are
// written, so that no other holder of the old objects sees the write.
inline void ownObjects(std::map<std::string, std::shared_ptr<OptimizedParamIF>>& params) {
    for (auto& entry : params) entry.second = entry.second->clone();
}

// Sets out[name] to the current value of every entry of `params`, in its
// own printed form; other entries of `out` stay.
inline void fillStrings(const std::map<std::string, std::shared_ptr<OptimizedParamIF>>& params,
                        std::map<std::string, std::string>& out) {
    for (const auto& entry : params) out[entry.first] = entry.second->to_string();
}

// Population variance of `count` values: sum((v - mean)^2) / count. `value(i)`
// gives the i-th value; count must be at least 1.
template <typename Value>
double variance(int count, Value value) {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += value(i);
    double mean = sum / count;
    double s = 0.0;
    for (int i = 0; i < count; ++i) s += (value(i) - mean) * (value(i) - mean);
    return s / count;
}

// The statistic line of a completed generation: logged at statistic level and
// printed to standard output whatever the log mask.
void reportGeneration(int genIdx, double spread);

// The optimize function of a parameter registered with `opt`; refers to the
// optimizer without owning it.
template <typename T, typename Opt>
typename OptimizedParam<T>::Optimize bindOptimize(Opt* opt) {
    return [opt](std::string name, const T& lo, const T& hi) -> const T& {
        return opt->template optimize<T>(std::move(name), lo, hi);
    };
}

// The current value of any parameter object as a double.
double curAsDouble(OptimizedParamIF& p);
// Stores `v` converted to the object's own type (see fromDouble).
void setFromDouble(OptimizedParamIF& p, double v);

}  // namespace optval
}  // namespace sorv
