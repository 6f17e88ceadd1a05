// Parameter optimizer interface: the factory, the registration of tunable
// parameters and the measurement cycle shared by every algorithm.
//
// Ownership: the factory returns a new optimizer owned by the caller's
// shared pointer. Registered parameters and their setters are kept by the
// optimizer until it is destroyed or the name is unregistered.
// Threading: an optimizer is not thread-safe; use it from one thread at a
// time. Nothing here starts a thread or takes a lock.
// All optimizers maximise; only the instantiation on double exists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sorv {

// The largest swarm or population an optimizer accepts. Every member is one
// timed pass of the pipeline, so larger populations could never be measured;
// the bound also keeps the search state from being sized without limit.
constexpr int kMaxOptimizerPopulation = 1000;

// Construction record of an optimizer.
template <typename D>
struct OptParam {
    // 1 particle swarm, 2 genetic algorithm, 3 differential evolution.
    int m_iAlgorithm = 0;
    // Returns a reference to the latest measurement of the target. Must be
    // set: the factory refuses a record without it.
    std::function<const D&()> m_fnTarget;
    // Iterations (particle swarm) or generations (the other two).
    int m_iMaxIter = 0;
    // Swarm or population size, from 1 to kMaxOptimizerPopulation.
    int m_iPopSize = 0;
    // Particle swarm: inertia weight; genetic algorithm: crossover rate.
    double m_dCoef1 = 0.0;
    // Particle swarm: cognitive factor; genetic algorithm: mutation rate.
    double m_dCoef2 = 0.0;
    // Particle swarm: social factor.
    double m_dCoef3 = 0.0;
};

class ParamOptimizerIF {
public:
    // One measurement: reads the target, books it for the candidate applied
    // by the previous call, and (unless training has ended) applies the next
    // candidate through every registered parameter's setter, in name order.
    virtual void update() = 0;
    // The algorithm number (see OptParam::m_iAlgorithm); 0 for the base.
    virtual int getAlgorithm() = 0;
    // Sets out[name] to the best candidate's value of every parameter;
    // entries of other names stay. Leaves `out` alone while there is no best.
    virtual void getOptimizedParam(std::map<std::string, std::string>& out) = 0;
    // The best target, formatted "%f".
    virtual std::string getOptimizedTarget() = 0;
    // Sets out[name] to the current value of every registered parameter;
    // entries of other names stay.
    virtual void getCurrentParam(std::map<std::string, std::string>& out) = 0;
    // The target read by the latest update(), formatted "%f".
    virtual std::string getCurrentTarget() = 0;
    // True once the search is complete. The caller then makes no further
    // measurement but the one of the candidate already applied, if any
    // (see hasCandidate), which one more update() books.
    virtual bool isTrainingEnd() = 0;
    virtual ~ParamOptimizerIF() = default;
    // True when the latest update() applied a candidate, which the caller is
    // to measure and the next update() books; false before the first
    // update() and when the latest one applied nothing because training had
    // ended: no measurement then belongs to a candidate, so the caller makes
    // none.
    virtual bool hasCandidate() = 0;

    // Makes a new optimizer for param.m_iAlgorithm (1, 2 or 3). Returns an
    // empty pointer, after logging the reason, for any other algorithm, an
    // empty target function, an iteration count below 1 or a population
    // outside 1 .. kMaxOptimizerPopulation.
    // Instantiated for D = double.
    template <typename D>
    static std::shared_ptr<ParamOptimizerIF> getParamOptimizer(OptParam<D>& param);

    // Registers (or re-registers) the tunable parameter `name` with its
    // current value, bounds and setter. The setter applies a value to the
    // pipeline and returns a reference to the value in effect; it may be
    // empty. A name already registered keeps its current value and search
    // state and takes the new bounds and setter. Instantiated for D = double
    // and T = short, int, long, float, double.
    template <typename D, typename T>
    void regist(std::string name, const T& cur, const T& min, const T& max,
                std::function<const T&(std::string, const T&)> setter);

    // Removes the parameter `name` from the registry; no-op when unknown.
    // Instantiated for D = double.
    template <typename D>
    void unregist(std::string name);
};

}  // namespace sorv
