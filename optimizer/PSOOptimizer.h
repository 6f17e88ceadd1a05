// Particle swarm optimizer (algorithm 1). One particle is measured per
// update(): each call books the target for the particle applied by the
// previous call and applies the next particle. Iteration 0 places every
// particle at random; later iterations move them by inertia and the pull of
// the particle's and the swarm's best. Training ends when the iteration
// counter equals the iteration count. Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Optimizer.h"

namespace sorv {

template <typename D>
class PSOOptimizer : public ParamOptimizer<D> {
public:
    using ParamMap = typename ParamOptimizer<D>::ParamMap;

    // Defaults: 10 iterations, 5 particles, weights 0.8, 0.5, 0.5; taken
    // from the record (m_iMaxIter, m_iPopSize, m_dCoef1..3) when its
    // algorithm is 1. A swarm size below 1 yields an optimizer that only
    // reads targets and applies nothing.
    explicit PSOOptimizer(OptParam<D>& param);
    ~PSOOptimizer() override;

    // The base cycle, then advances to the next particle (and iteration,
    // logging the spread of the personal bests at statistic level).
    void update() override;
    int getAlgorithm() override;
    // From the swarm's best; unchanged `out` before the first new best.
    void getOptimizedParam(std::map<std::string, std::string>& out) override;
    std::string getOptimizedTarget() override;
    bool isTrainingEnd() override;
    void update_intern() override;

    // A new name gets a personal best, position and velocity for every
    // particle; the velocity limit is max(ceil((max - min) / iterations / 2),
    // 5). A known name only takes the new bounds and setter.
    template <typename T>
    void regist(std::string name, const T& cur, const T& min, const T& max,
                std::function<const T&(std::string, const T&)> setter);
    // The current particle's position for `name`, moved (or, in iteration 0,
    // placed at random) first. Valid until the next call for that name.
    template <typename T>
    const T& optimize(std::string name, const T& min, const T& max);

private:
    void report_stddev();

    int m_iMaxIter = 10;
    int m_iPopSize = 5;
    int m_iIterIdx = 0;
    int m_iParticleIdx = 0;
    double m_dVelDivisor = 2.0;
    double m_dVelLimitMin = 5.0;
    double m_dW = 0.8;
    double m_dC1 = 0.5;
    double m_dC2 = 0.5;
    std::vector<ParamMap> m_vVelocity;
    std::vector<ParamMap> m_vPosition;
    std::vector<double> m_vPBestTarget;
    std::vector<ParamMap> m_vPBest;
    double m_dGBestTarget = 0.0;
    ParamMap m_mGBest;
};

extern template class PSOOptimizer<double>;

}  // namespace sorv
