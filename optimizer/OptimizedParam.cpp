/*
 * Defines the typed parameter for five value types and the optval helpers that read and write any
 * such object as a double. update() passes the bound optimize function's proposal through the
 * optional setter, and the optimizers reach the stored values through the untyped cur/max/min
 * pointers.
 */
#include "OptimizedParam.h"

#include <cstdio>
#include <cstdlib>

#include "ParamValue.h"
#include "sorv_log.h"

namespace sorv {

template <typename T>
OptimizedParam<T>::OptimizedParam(std::string name, T cur, T max, T min, Setter setter, Optimize optimize)
    : m_strName(std::move(name)),
      m_cur(cur),
      m_max(max),
      m_min(min),
      m_fnSetter(std::move(setter)),
      m_fnOptimize(std::move(optimize)) {}

template <typename T>
std::string OptimizedParam<T>::getName() {
    return m_strName;
}

template <typename T>
void OptimizedParam<T>::update() {
    // Held by reference, so the proposal must stay alive until the setter returns; the Optimize
    // contract in the header requires this.
    const T& proposed = m_fnOptimize(m_strName, m_min, m_max);
    if (m_fnSetter) {
        // The setter's answer is kept, so m_cur holds the value in effect, which need not equal
        // the proposal.
        m_cur = m_fnSetter(m_strName, proposed);
    } else {
        m_cur = proposed;
    }
}

template <typename T>
void* OptimizedParam<T>::cur() {
    return &m_cur;
}

template <typename T>
void* OptimizedParam<T>::max() {
    return &m_max;
}

template <typename T>
void* OptimizedParam<T>::min() {
    return &m_min;
}

template <typename T>
void OptimizedParam<T>::generate_random() {
    // Example: short bounds 30000 and -30000 give a difference of 60000, which is held in int so
    // it does not wrap.
    double span = static_cast<double>(optval::diff<T>(m_max, m_min));
    m_cur = optval::fromDouble<T>(rand() * span / 2147483647.0 + static_cast<double>(m_min));
}

template <typename T>
std::shared_ptr<OptimizedParamIF> OptimizedParam<T>::clone() {
    return std::make_shared<OptimizedParam<T>>(m_strName, m_cur, m_max, m_min, m_fnSetter, m_fnOptimize);
}

template <typename T>
std::string OptimizedParam<T>::to_string() {
    return std::to_string(m_cur);
}

template class OptimizedParam<short>;
template class OptimizedParam<int>;
template class OptimizedParam<long>;
template class OptimizedParam<float>;
template class OptimizedParam<double>;

namespace optval {

void reportGeneration(int genIdx, double spread) {
    // The optimizer's own working, not a figure of the run: at the info
    // level, out of the statistics report.
    SORV_LOG_INFO("m_iGenIdx = %d, stddev * stddev = %f\n", genIdx, spread);
    printf("m_iGenIdx = %d, stddev * stddev = %f\n", genIdx, spread);
}

// Tries each of the five types in turn; an object of any other type reads as 0.0.
double curAsDouble(OptimizedParamIF& p) {
    if (holds<int>(p)) return cur<int>(p);
    if (holds<double>(p)) return cur<double>(p);
    if (holds<long>(p)) return static_cast<double>(cur<long>(p));
    if (holds<float>(p)) return cur<float>(p);
    if (holds<short>(p)) return cur<short>(p);
    return 0.0;
}

// Example for int: 3.7 stores 3, -3.7 stores -3 and 1e10 stores the int maximum. An object of none
// of the five types is left unchanged.
void setFromDouble(OptimizedParamIF& p, double v) {
    if (holds<int>(p)) {
        cur<int>(p) = fromDouble<int>(v);
    } else if (holds<double>(p)) {
        cur<double>(p) = v;
    } else if (holds<long>(p)) {
        cur<long>(p) = fromDouble<long>(v);
    } else if (holds<float>(p)) {
        cur<float>(p) = fromDouble<float>(v);
    } else if (holds<short>(p)) {
        cur<short>(p) = fromDouble<short>(v);
    }
}

}  // namespace optval
}  // namespace sorv
