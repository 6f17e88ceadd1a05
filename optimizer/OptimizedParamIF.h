// A tunable parameter as the optimizers see it, independent of its value type.
// Values are reached through untyped pointers that the caller reads and
// writes as the parameter's own type. Not thread-safe.
#pragma once

#include <memory>
#include <string>

namespace sorv {

class OptimizedParamIF {
public:
    // A copy of the parameter name.
    virtual std::string getName() = 0;
    // Asks the owning optimizer for the next value and applies it through the
    // setter; the current value becomes the value in effect.
    virtual void update() = 0;
    // Addresses of the current value and the bounds; valid for the object's life.
    virtual void* cur() = 0;
    virtual void* max() = 0;
    virtual void* min() = 0;
    // Sets the current value to a random value between the bounds, from rand().
    virtual void generate_random() = 0;
    // A new independent copy (same name, values, setter and optimizer binding).
    virtual std::shared_ptr<OptimizedParamIF> clone() = 0;
    // The current value in std::to_string form.
    virtual std::string to_string() = 0;
    virtual ~OptimizedParamIF() = default;
};

}  // namespace sorv
