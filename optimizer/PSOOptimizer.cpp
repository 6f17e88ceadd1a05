/*
 * Implements the particle swarm optimizer on top of the base measurement cycle. Each particle
 * keeps a position, a velocity and a personal best per parameter name, all as parameter objects;
 * the swarm best is a registry snapshot. m_iParticleIdx ties the calls together. optimize<T>,
 * reached through the registry's parameter updates inside the base update(), reads and writes that
 * particle's state. Only afterwards does update() advance the index, so update_intern() books the
 * previous one.
 */
#include "PSOOptimizer.h"

#include <cmath>
#include <cstdlib>

#include "ParamValue.h"
#include "Registration.h"
#include "sorv_log.h"

namespace sorv {

template <typename D>
PSOOptimizer<D>::PSOOptimizer(OptParam<D>& param) : ParamOptimizer<D>(param) {
    if (param.m_iAlgorithm == 1) {
        m_iMaxIter = param.m_iMaxIter;
        m_iPopSize = param.m_iPopSize;
        m_dW = param.m_dCoef1;
        m_dC1 = param.m_dCoef2;
        m_dC2 = param.m_dCoef3;
    }
    // A size below 1 leaves every per-particle vector empty; update() then returns before any code
    // indexes them.
    size_t n = m_iPopSize > 0 ? static_cast<size_t>(m_iPopSize) : 0;
    m_vVelocity.resize(n);
    m_vPosition.resize(n);
    m_vPBestTarget.assign(n, 0.0);
    m_vPBest.resize(n);
}

template <typename D>
PSOOptimizer<D>::~PSOOptimizer() = default;

template <typename D>
void PSOOptimizer<D>::update() {
    if (m_iPopSize < 1) {
        // No particle to book or apply.
        this->m_dTarget = this->m_fnTarget();
        return;
    }
    ParamOptimizer<D>::update();
    // Example with 5 particles: after particle 4 is applied, the index wraps to 0 and the
    // iteration counter grows by one.
    if (m_iParticleIdx == m_iPopSize - 1) {
        report_stddev();
        m_iParticleIdx = 0;
        m_iIterIdx += 1;
    } else {
        m_iParticleIdx += 1;
    }
}

template <typename D>
int PSOOptimizer<D>::getAlgorithm() {
    return 1;
}

template <typename D>
void PSOOptimizer<D>::getOptimizedParam(std::map<std::string, std::string>& out) {
    optval::fillStrings(m_mGBest, out);
}

template <typename D>
std::string PSOOptimizer<D>::getOptimizedTarget() {
    return std::to_string(m_dGBestTarget);
}

template <typename D>
bool PSOOptimizer<D>::isTrainingEnd() {
    return m_iIterIdx == m_iMaxIter;
}

template <typename D>
void PSOOptimizer<D>::update_intern() {
    // Only the first call meets this state, and at that point no candidate has been applied yet.
    if (m_iIterIdx == 0 && m_iParticleIdx == 0) return;
    // The particle applied by the previous update().
    int j = (m_iParticleIdx - 1 + m_iPopSize) % m_iPopSize;
    double t = this->m_dTarget;
    // Both bests start at 0.0 and use a strict comparison, so a target of 0.0 or below is never
    // booked and a tie keeps the earlier best.
    if (t > m_dGBestTarget) {
        m_dGBestTarget = t;
        for (auto& entry : this->m_mRegistry) m_mGBest[entry.first] = entry.second->clone();
    }
    if (t > m_vPBestTarget[j]) {
        m_vPBestTarget[j] = t;
        for (auto& entry : this->m_mRegistry) m_vPBest[j][entry.first] = entry.second->clone();
    }
}

template <typename D>
template <typename T>
void PSOOptimizer<D>::regist(std::string name, const T& cur, const T& min, const T& max,
                             std::function<const T&(std::string, const T&)> setter) {
    auto optimize = optval::bindOptimize<T>(this);
    bool known = false;
    auto param = optval::makeRegistered<T>(this->m_mRegistry, m_vPosition.empty() ? nullptr : &m_vPosition[0], name,
                                           cur, min, max, setter, optimize, known);
    if (!param) return;
    if (!known) {
        // Each particle gets its own copies, so moving one particle never touches another's state;
        // the personal best starts at the registered value.
        for (size_t i = 0; i < m_vPosition.size(); ++i) {
            m_vPBest[i][name] = param->clone();
            m_vPosition[i][name] = param->clone();
        }
        // With no iteration nothing is ever applied; keep the limit finite.
        double limit = m_dVelLimitMin;
        if (m_iMaxIter > 0) {
            // Example: bounds 0 and 1000 with 10 iterations give 1000 / 10 / 2 = 50, so velocities
            // stay within -50 .. 50. Bounds 0 and 100 give 5, which equals the minimum.
            limit = std::ceil(static_cast<double>(optval::diff<T>(max, min)) / static_cast<double>(m_iMaxIter) /
                              m_dVelDivisor);
            if (m_dVelLimitMin > limit) limit = m_dVelLimitMin;
        }
        OptimizedParam<T> velocity(name, cur, optval::fromDouble<T>(limit), optval::fromDouble<T>(-limit), setter,
                                   optimize);
        for (auto& v : m_vVelocity) v[name] = velocity.clone();
    }
    this->m_mRegistry[name] = param;
}

template <typename D>
template <typename T>
const T& PSOOptimizer<D>::optimize(std::string name, const T& min, const T& max) {
    // This is the particle applied by the current update(), which advances the index only after
    // the parameters have been updated.
    size_t k = static_cast<size_t>(m_iParticleIdx);
    auto velIt = m_vVelocity[k].find(name);
    auto posIt = m_vPosition[k].find(name);
    auto pbIt = m_vPBest[k].find(name);
    if (velIt == m_vVelocity[k].end() || posIt == m_vPosition[k].end() || pbIt == m_vPBest[k].end()) {
        SORV_LOG_ERROR("No swarm state for optimizer parameter %s!\n", name.c_str());
        return min;
    }
    OptimizedParamIF& vel = *velIt->second;
    OptimizedParamIF& pos = *posIt->second;
    T vmax = optval::upper<T>(vel);
    T vmin = optval::lower<T>(vel);

    // In iteration 0 the random velocity is only stored, to serve as inertia in iteration 1; the
    // position is drawn separately within the bounds.
    if (m_iIterIdx == 0) {
        double vspan = static_cast<double>(optval::diff<T>(vmax, vmin));
        optval::cur<T>(vel) = optval::fromDouble<T>(rand() * vspan / 2147483647.0 + static_cast<double>(vmin));
        double xspan = static_cast<double>(optval::diff<T>(max, min));
        optval::cur<T>(pos) = optval::fromDouble<T>(rand() * xspan / 2147483647.0 + static_cast<double>(min));
        return optval::cur<T>(pos);
    }

    T v = optval::cur<T>(vel);
    T x = optval::cur<T>(pos);
    T pb = optval::cur<T>(*pbIt->second);
    // A name without a swarm best yet (no new best since it was registered)
    // is pulled by the particle's own best only.
    auto gbIt = m_mGBest.find(name);
    T gb = gbIt != m_mGBest.end() ? optval::cur<T>(*gbIt->second) : pb;

    int r1 = rand();
    int r2 = rand();
    // Example: w 0.8, v 10, x 50, pb 60, gb 80 and random fractions 0.5 and 0.25 give 8 + 2.5 +
    // 3.75 = 14.25. For int this is stored as 14 and then clamped to the velocity bounds.
    double nv = m_dW * static_cast<double>(v) +
                r1 * (m_dC1 * static_cast<double>(optval::diff<T>(pb, x))) / 2147483647.0 +
                r2 * (m_dC2 * static_cast<double>(optval::diff<T>(gb, x))) / 2147483647.0;
    T vel2 = optval::fromDouble<T>(nv);
    if (vel2 > vmax) vel2 = vmax;
    if (vel2 < vmin) vel2 = vmin;
    optval::cur<T>(vel) = vel2;

    T x2 = optval::add<T>(x, vel2);
    // Clamped to the registration bounds passed in, after a wrapping add.
    if (x2 >= max) x2 = max;
    if (x2 <= min) x2 = min;
    optval::cur<T>(pos) = x2;
    return optval::cur<T>(pos);
}

template <typename D>
void PSOOptimizer<D>::report_stddev() {
    // Variance of the personal best targets across the swarm; m_iPopSize is at least 1 here,
    // because otherwise update() returned early.
    double spread = optval::variance(m_iPopSize, [this](int i) { return m_vPBestTarget[i]; });
    // The optimizer's own working, not a figure of the run: at the info
    // level, out of the statistics report.
    SORV_LOG_INFO("m_iIterIdx = %d, stddev * stddev = %f\n", m_iIterIdx, spread);
}

template class PSOOptimizer<double>;

#define SORV_PSO_PARAM_TYPE(T)                                                                             \
    template void PSOOptimizer<double>::regist<T>(std::string, const T&, const T&, const T&,             \
                                                  std::function<const T&(std::string, const T&)>);      \
    template const T& PSOOptimizer<double>::optimize<T>(std::string, const T&, const T&);
SORV_PSO_PARAM_TYPE(short)
SORV_PSO_PARAM_TYPE(int)
SORV_PSO_PARAM_TYPE(long)
SORV_PSO_PARAM_TYPE(float)
SORV_PSO_PARAM_TYPE(double)
#undef SORV_PSO_PARAM_TYPE

}  // namespace sorv
