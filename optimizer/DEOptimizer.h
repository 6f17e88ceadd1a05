// Differential evolution optimizer (algorithm 3). One candidate is measured
// per update(): the initial population member by member, then one trial per
// member and generation; a trial replaces its member when it measures
// strictly better. Generations 0 (the initial population) to m_iMaxGen - 1
// are measured; training ends once the last of their candidates has been
// applied, and booking it takes the final statistics. The statistic line of every completed generation is printed to
// standard output whatever the log mask. Not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Optimizer.h"

namespace sorv {

// One candidate: its own parameter objects (one per registered name) and the
// target measured for it (0.0 until measured).
template <typename D>
struct DEIndividual {
    std::map<std::string, std::shared_ptr<OptimizedParamIF>> m_mParams;
    double m_dFitness = 0.0;
};

template <typename D>
class DEOptimizer : public ParamOptimizer<D> {
public:
    using ParamMap = typename ParamOptimizer<D>::ParamMap;

    // Defaults: 50 generations of 100 members; taken from the record's
    // m_iMaxIter and m_iPopSize when its algorithm is 3. A population below 1
    // queues nothing (every proposal then logs an error). With fewer than 4
    // members no three distinct donors exist: trials are copies of their member.
    explicit DEOptimizer(OptParam<D>& param);
    ~DEOptimizer() override;

    int getAlgorithm() override;
    // From the best member of the latest statistics; unchanged `out` before.
    void getOptimizedParam(std::map<std::string, std::string>& out) override;
    std::string getOptimizedTarget() override;
    // True once the last trial of generation m_iMaxGen - 1 has been served
    // (it awaits its booking) or booked: every candidate that is booked has
    // been applied, so the best is one that ran.
    bool isTrainingEnd() override;
    void update_intern() override;

    // A new name gets a clone in every member, mutant and trial; a known
    // name only takes the new bounds and setter.
    template <typename T>
    void regist(std::string name, const T& cur, const T& min, const T& max,
                std::function<const T&(std::string, const T&)> setter);
    // The front candidate's value for `name`, clamped into [min, max] in
    // place. Valid until the candidate's next change.
    template <typename T>
    const T& optimize(std::string name, const T& min, const T& max);

private:
    void initgroup();
    void statistics();
    void mutation();
    void crossover();
    void report_stddev();

    int m_iMaxGen = 50;
    int m_iPopSize = 100;
    int m_iGenIdx = 0;
    double m_dCRMax = 0.6;
    double m_dCRMin = 0.1;
    double m_dFMax = 0.9;
    double m_dFMin = 0.1;
    std::vector<DEIndividual<D>> m_vPopulation;
    std::vector<DEIndividual<D>> m_vMutant;
    std::vector<DEIndividual<D>> m_vTrial;
    std::vector<std::pair<std::string, int>> m_updateindex;
    // The front candidate has been applied (served by optimize()).
    bool m_bFrontServed = false;
    // The last generation has been booked and its statistics taken.
    bool m_bEnded = false;
    double m_dBestFitness = 0.0;
    double m_dWorstFitness = 0.0;
    double m_dMeanFitness = 0.0;
    ParamMap m_mBestParams;
};

extern template class DEOptimizer<double>;

}  // namespace sorv
