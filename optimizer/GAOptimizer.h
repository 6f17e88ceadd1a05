// Genetic algorithm optimizer (algorithm 2). One member is measured per
// update(): first the whole initial population, then in every generation the
// members that crossover or mutation changed. A generation step selects by
// roulette wheel, crosses pairs at two points, re-draws mutated members and
// keeps the best parents' member in place of the worst. The statistic line of
// every generation step is printed to standard output whatever the log mask.
// Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Optimizer.h"

namespace sorv {

// One member: its own parameter objects, its measured (or inherited) fitness
// and its cumulative selection probability.
template <typename D>
struct Individual {
    std::map<std::string, std::shared_ptr<OptimizedParamIF>> m_mParams;
    double m_dFitness = 0.0;
    double m_dCumProb = 0.0;
};

template <typename D>
class GAOptimizer : public ParamOptimizer<D> {
public:
    using ParamMap = typename ParamOptimizer<D>::ParamMap;
    using Population = std::vector<Individual<D>>;

    // Defaults: 50 generations of 100 members, crossover rate 0.8, mutation
    // rate 0.1; taken from the record (m_iMaxIter, m_iPopSize, m_dCoef1,
    // m_dCoef2) when its algorithm is 2. A population below 1 queues nothing
    // (every proposal then logs an error).
    explicit GAOptimizer(OptParam<D>& param);
    ~GAOptimizer() override;
    GAOptimizer(const GAOptimizer&) = delete;
    GAOptimizer& operator=(const GAOptimizer&) = delete;

    int getAlgorithm() override;
    // The best pass measured: the parameters in effect for the member whose
    // measured target was the highest (above 0.0); unchanged `out` before.
    void getOptimizedParam(std::map<std::string, std::string>& out) override;
    std::string getOptimizedTarget() override;
    // True once the last generation's members have all been served and only
    // the one measured last awaits its booking, or once the last generation
    // step changed no member (nothing is left to measure: hasCandidate() is
    // then false). Every member that is booked has been applied.
    bool isTrainingEnd() override;
    void update_intern() override;

    // A new name gets a clone in every member of both populations; a known
    // name only takes the new bounds and setter.
    template <typename T>
    void regist(std::string name, const T& cur, const T& min, const T& max,
                std::function<const T&(std::string, const T&)> setter);
    // The front member's value for `name`, as stored (the bounds are not applied).
    template <typename T>
    const T& optimize(std::string name, const T& min, const T& max);

private:
    void initgroup();
    void scanBest(Population& pop);
    void selection();
    void crossover();
    void mutation();
    void elitist();
    void report_stddev();
    bool queued(int index) const;

    int m_iMaxGen = 50;
    int m_iPopSize = 100;
    int m_iGenIdx = 0;
    double m_dCrossoverRate = 0.8;
    double m_dMutationRate = 0.1;
    Population m_vPopA;
    Population m_vPopB;
    Population* m_pCurPop = &m_vPopA;
    Population* m_pOtherPop = &m_vPopB;
    std::vector<int> m_updateindex;
    // The front member has been applied (served by optimize()).
    bool m_bFrontServed = false;
    double m_dBestFitness = 0.0;
    ParamMap m_mBestParams;
};

extern template class GAOptimizer<double>;

}  // namespace sorv
