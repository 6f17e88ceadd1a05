// Common base of the optimizers: the registry of tunable parameters and the
// measurement cycle. Derived algorithms add the search (update_intern, their
// own regist<T> and optimize<T>). Only ParamOptimizer<double> exists.
// Not thread-safe: one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "OptimizedParam.h"
#include "ParamOptimizerIF.h"

namespace sorv {

template <typename D>
class ParamOptimizer : public ParamOptimizerIF {
public:
    using ParamMap = std::map<std::string, std::shared_ptr<OptimizedParamIF>>;

    // Keeps a copy of the record's target function (which may be empty).
    explicit ParamOptimizer(OptParam<D>& param);
    ~ParamOptimizer() override;

    // Reads the target into m_dTarget (an empty target function throws
    // std::bad_function_call), notes it as the best measurement when it is
    // the highest measured for an applied candidate so far, calls
    // update_intern(), and unless training has ended calls update() of every
    // registered parameter in name order.
    void update() override;
    int getAlgorithm() override;
    // The base fills it like getCurrentParam.
    void getOptimizedParam(std::map<std::string, std::string>& out) override;
    // The base returns the current target.
    std::string getOptimizedTarget() override;
    void getCurrentParam(std::map<std::string, std::string>& out) override;
    // "%f" of the target read by the latest update(); 0.000000 before it.
    std::string getCurrentTarget() override;
    // The base never ends.
    bool isTrainingEnd() override;
    bool hasCandidate() override;

    // Removes the registry entry `name`; search state for it stays.
    virtual void unregist(std::string name);
    // Books m_dTarget for the candidate applied by the previous update() and
    // advances the search.
    virtual void update_intern() = 0;

    // Registration without a search: the parameter's proposals are its
    // minimum. Replaces any entry of the same name.
    template <typename T>
    void regist(std::string name, const T& cur, const T& min, const T& max,
                std::function<const T&(std::string, const T&)> setter);
    // Returns `min`.
    template <typename T>
    const T& optimize(std::string name, const T& min, const T& max);

protected:
    ParamMap m_mRegistry;
    std::function<const D&()> m_fnTarget;
    D m_dTarget = D();
    // The highest target measured for an applied candidate (only one above
    // 0.0 counts) and clones of the registered parameters as they were in
    // effect for it: the best pass the run measured.
    D m_dMeasuredBest = D();
    ParamMap m_mMeasuredBest;

private:
    bool m_bCandidate = false;  // the latest update() applied a candidate
};

extern template class ParamOptimizer<double>;

}  // namespace sorv
