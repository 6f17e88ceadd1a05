// The factory and the registration dispatch of ParamOptimizerIF.
#include "ParamOptimizerIF.h"

#include "DEOptimizer.h"
#include "GAOptimizer.h"
#include "Optimizer.h"
#include "PSOOptimizer.h"
#include "sorv_log.h"

namespace sorv {

template <typename D>
std::shared_ptr<ParamOptimizerIF> ParamOptimizerIF::getParamOptimizer(OptParam<D>& param) {
    int algorithm = param.m_iAlgorithm;
    // Algorithm 0 gets its own message; the factory never builds the base optimizer.
    if (algorithm == 0) {
        SORV_LOG_ERROR("No support for optimizer by algorithm empty!\n");
        return nullptr;
    }
    if (algorithm < 1 || algorithm > 3) {
        SORV_LOG_ERROR("No support for optimizer by algorithm %d!\n", algorithm);
        return nullptr;
    }
    // Refused here rather than failing later inside update().
    if (!param.m_fnTarget) {
        SORV_LOG_ERROR("No target function for optimizer by algorithm %d!\n", algorithm);
        return nullptr;
    }
    if (param.m_iMaxIter < 1) {
        SORV_LOG_ERROR("Invalid optimizer iteration count %d!\n", param.m_iMaxIter);
        return nullptr;
    }
    // Example: a population of 1000 passes and 1001 is refused. A size of at least 1 also keeps
    // the swarm vectors of a PSOOptimizer made here non-empty.
    if (param.m_iPopSize < 1 || param.m_iPopSize > kMaxOptimizerPopulation) {
        SORV_LOG_ERROR("Invalid optimizer population size %d: expected 1 to %d!\n", param.m_iPopSize,
                       kMaxOptimizerPopulation);
        return nullptr;
    }
    switch (algorithm) {
        case 1:
            return std::make_shared<PSOOptimizer<D>>(param);
        case 2:
            return std::make_shared<GAOptimizer<D>>(param);
        // Only 3 reaches this branch, because the range check has already refused everything else.
        default:
            return std::make_shared<DEOptimizer<D>>(param);
    }
}

template <typename D, typename T>
void ParamOptimizerIF::regist(std::string name, const T& cur, const T& min, const T& max,
                              std::function<const T&(std::string, const T&)> setter) {
    // Member templates cannot be virtual, so the call is routed by the algorithm number to the
    // concrete class, whose own regist<T> hides the base one.
    int algorithm = getAlgorithm();
    switch (algorithm) {
        case 0:
            // Any ParamOptimizer<D> passes this cast, so the base registration runs whenever
            // getAlgorithm() reports 0.
            if (auto* opt = dynamic_cast<ParamOptimizer<D>*>(this)) {
                opt->template regist<T>(std::move(name), cur, min, max, std::move(setter));
                return;
            }
            break;
        case 1:
            if (auto* opt = dynamic_cast<PSOOptimizer<D>*>(this)) {
                opt->template regist<T>(std::move(name), cur, min, max, std::move(setter));
                return;
            }
            break;
        case 2:
            if (auto* opt = dynamic_cast<GAOptimizer<D>*>(this)) {
                opt->template regist<T>(std::move(name), cur, min, max, std::move(setter));
                return;
            }
            break;
        case 3:
            if (auto* opt = dynamic_cast<DEOptimizer<D>*>(this)) {
                opt->template regist<T>(std::move(name), cur, min, max, std::move(setter));
                return;
            }
            break;
        default:
            break;
    }
    // Reached for an unknown number, or when the object is not of the class that number names.
    SORV_LOG_ERROR("No support for optimizer regist by algorithm %d!\n", algorithm);
}

template <typename D>
void ParamOptimizerIF::unregist(std::string name) {
    int algorithm = getAlgorithm();
    // unregist is virtual on the base, so a single cast to the base reaches the override of every
    // algorithm.
    auto* opt = dynamic_cast<ParamOptimizer<D>*>(this);
    if (algorithm < 0 || algorithm > 3 || opt == nullptr) {
        SORV_LOG_ERROR("No support for optimizer unregist by algorithm %d!\n", algorithm);
        return;
    }
    opt->unregist(std::move(name));
}

// These are the only instantiations: D = double, and for regist the five value types that
// OptimizedParam is instantiated for.
template std::shared_ptr<ParamOptimizerIF> ParamOptimizerIF::getParamOptimizer<double>(OptParam<double>&);
template void ParamOptimizerIF::unregist<double>(std::string);

#define SORV_IF_PARAM_TYPE(T)                                                          \
    template void ParamOptimizerIF::regist<double, T>(std::string, const T&, const T&, const T&, \
                                                      std::function<const T&(std::string, const T&)>);
SORV_IF_PARAM_TYPE(short)
SORV_IF_PARAM_TYPE(int)
SORV_IF_PARAM_TYPE(long)
SORV_IF_PARAM_TYPE(float)
SORV_IF_PARAM_TYPE(double)
#undef SORV_IF_PARAM_TYPE

}  // namespace sorv
