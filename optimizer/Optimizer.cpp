/*
 * Implements the base optimizer's measurement cycle and its search-free registration, instantiated
 * only for D = double. update() snapshots the registry when a measured candidate beats the best so
 * far and lets the derived update_intern() book the target. It then has every registered parameter
 * call back, through the function that bindOptimize bound to this object, into optimize<T> for its
 * next value. m_bCandidate links one update() to the next: it says whether the values now in the
 * registry were applied and are being measured.
 */
#include "Optimizer.h"

#include "ParamValue.h"

namespace sorv {

template <typename D>
ParamOptimizer<D>::ParamOptimizer(OptParam<D>& param) : m_fnTarget(param.m_fnTarget) {}

template <typename D>
ParamOptimizer<D>::~ParamOptimizer() = default;

template <typename D>
void ParamOptimizer<D>::update() {
    m_dTarget = m_fnTarget();
    if (m_bCandidate && m_dTarget > m_dMeasuredBest) {
        // The registry holds the values the setters put in effect for it.
        m_dMeasuredBest = m_dTarget;
        // The clones are taken before any parameter update, so the snapshot keeps the measured
        // values after the registry moves on.
        for (auto& entry : m_mRegistry) m_mMeasuredBest[entry.first] = entry.second->clone();
    }
    update_intern();
    // Cleared before the end check so that hasCandidate() is false when this call applies nothing.
    m_bCandidate = false;
    if (isTrainingEnd()) return;
    for (auto& entry : m_mRegistry) entry.second->update();
    m_bCandidate = true;
}

template <typename D>
bool ParamOptimizer<D>::hasCandidate() {
    return m_bCandidate;
}

template <typename D>
int ParamOptimizer<D>::getAlgorithm() {
    return 0;
}

template <typename D>
void ParamOptimizer<D>::getOptimizedParam(std::map<std::string, std::string>& out) {
    getCurrentParam(out);
}

template <typename D>
std::string ParamOptimizer<D>::getOptimizedTarget() {
    return getCurrentTarget();
}

template <typename D>
void ParamOptimizer<D>::getCurrentParam(std::map<std::string, std::string>& out) {
    optval::fillStrings(m_mRegistry, out);
}

template <typename D>
std::string ParamOptimizer<D>::getCurrentTarget() {
    return std::to_string(m_dTarget);
}

template <typename D>
bool ParamOptimizer<D>::isTrainingEnd() {
    return false;
}

template <typename D>
void ParamOptimizer<D>::unregist(std::string name) {
    m_mRegistry.erase(name);
}

template <typename D>
template <typename T>
void ParamOptimizer<D>::regist(std::string name, const T& cur, const T& min, const T& max,
                               std::function<const T&(std::string, const T&)> setter) {
    auto optimize = optval::bindOptimize<T>(this);
    // The constructor takes max before min, hence the swapped order here.
    m_mRegistry[name] = std::make_shared<OptimizedParam<T>>(name, cur, max, min, std::move(setter), optimize);
}

template <typename D>
template <typename T>
const T& ParamOptimizer<D>::optimize(std::string name, const T& min, const T& max) {
    // Returns a reference to the caller's argument; in OptimizedParam::update() that is the
    // parameter's own m_min, so it outlives the setter call.
    return min;
}

template class ParamOptimizer<double>;

#define SORV_BASE_PARAM_TYPE(T)                                                                              \
    template void ParamOptimizer<double>::regist<T>(std::string, const T&, const T&, const T&,             \
                                                    std::function<const T&(std::string, const T&)>);      \
    template const T& ParamOptimizer<double>::optimize<T>(std::string, const T&, const T&);
SORV_BASE_PARAM_TYPE(short)
SORV_BASE_PARAM_TYPE(int)
SORV_BASE_PARAM_TYPE(long)
SORV_BASE_PARAM_TYPE(float)
SORV_BASE_PARAM_TYPE(double)
#undef SORV_BASE_PARAM_TYPE

}  // namespace sorv
