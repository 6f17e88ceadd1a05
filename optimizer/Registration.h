// The registration step every algorithm shares (internal header).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include "OptimizedParam.h"
#include "ParamValue.h"
#include "sorv_log.h"

namespace sorv {
namespace optval {

using ParamMap = std::map<std::string, std::shared_ptr<OptimizedParamIF>>;

// Makes the object for a registration of `name` with the optimizer's
// `optimize` function. When `registry` already holds the name, the new object
// takes over the old current value and `known` is set. A name held with
// another value type (in the registry or in `candidate`, a map of the
// algorithm's search state) is refused: returns null after logging.
template <typename T>
std::shared_ptr<OptimizedParam<T>> makeRegistered(const ParamMap& registry, const ParamMap* candidate,
                                                  const std::string& name, const T& cur, const T& min, const T& max,
                                                  typename OptimizedParam<T>::Setter setter,
                                                  typename OptimizedParam<T>::Optimize optimize, bool& known) {
    auto old = registry.find(name);
    known = old != registry.end();
    bool clash = known && !holds<T>(*old->second);
    if (!clash && candidate != nullptr) {
        auto c = candidate->find(name);
        clash = c != candidate->end() && !holds<T>(*c->second);
    }
    if (clash) {
        SORV_LOG_ERROR("Optimizer parameter %s is already registered with another type!\n", name.c_str());
        return nullptr;
    }
    auto param = std::make_shared<OptimizedParam<T>>(name, cur, max, min, std::move(setter), std::move(optimize));
    if (known) optval::cur<T>(*param) = optval::cur<T>(*old->second);
    return param;
}

}  // namespace optval
}  // namespace sorv
