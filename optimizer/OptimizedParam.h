// A tunable parameter of value type T (short, int, long, float or double):
// a name, a current value, bounds, the setter that applies a value to the
// pipeline and the optimize function of the optimizer that proposes values.
// The optimize function refers to its optimizer without owning it. Not
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "OptimizedParamIF.h"

namespace sorv {

template <typename T>
class OptimizedParam : public OptimizedParamIF {
public:
    // Applies a value and returns a reference to the value in effect.
    using Setter = std::function<const T&(std::string, const T&)>;
    // Called with (name, min, max); returns the proposed value, valid until
    // the setter has returned.
    using Optimize = std::function<const T&(std::string, const T&, const T&)>;

    // Note the order: the upper bound comes before the lower one.
    OptimizedParam(std::string name, T cur, T max, T min, Setter setter, Optimize optimize);

    std::string getName() override;
    // Takes the optimizer's proposal and applies it through the setter (when
    // set); the current value becomes the value the setter returns, or the
    // proposal without a setter. Throws std::bad_function_call when the
    // optimize function is empty.
    void update() override;
    void* cur() override;
    void* max() override;
    void* min() override;
    // cur = T(rand() * double(max - min) / 2147483647.0 + double(min)), the
    // difference taken in T (in int for short), truncated toward zero for
    // integer types.
    void generate_random() override;
    std::shared_ptr<OptimizedParamIF> clone() override;
    // "%d" for short and int, "%ld" for long, "%f" for float and double.
    std::string to_string() override;

private:
    std::string m_strName;
    T m_cur;
    T m_max;
    T m_min;
    Setter m_fnSetter;
    Optimize m_fnOptimize;
};

extern template class OptimizedParam<short>;
extern template class OptimizedParam<int>;
extern template class OptimizedParam<long>;
extern template class OptimizedParam<float>;
extern template class OptimizedParam<double>;

}  // namespace sorv
