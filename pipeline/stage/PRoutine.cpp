/*
 * Routes weight, scale-score and reset calls to whichever wrapper class a plain Routine pointer
 * really is, trying a dynamic_cast against each listed wrapper in turn. The first cast that
 * succeeds gets the call. The boolean result tells the caller whether any wrapper matched, since
 * other routines are left untouched.
 */
#include "PRoutine.h"

namespace sorv {
namespace {

// Applies `fn` to `routine` seen as the first wrapper class it is.
template <class Fn>
bool withWrapper(Routine*, Fn&&) {
    // With no classes left to try, nothing matched: false tells the caller the routine was not
    // changed.
    return false;
}
template <class First, class... Rest, class Fn>
bool withWrapper(Routine* routine, Fn&& fn) {
    if (auto* w = dynamic_cast<First*>(routine)) {
        fn(*w);
        return true;
    }
    // `fn` is forwarded down the chain, but at most one level calls it, so it never runs twice.
    return withWrapper<Rest...>(routine, std::forward<Fn>(fn));
}

template <class Fn>
bool withAnyWrapper(Routine* routine, Fn&& fn) {
    return withWrapper<PCpuInferenceRoutine, PGenXInferenceRoutine, PMoviInferenceRoutine,
                       PMultiDevInferenceRoutine, PCpuEncRoutine, PGenXEncMsdkRoutine, PGenXEncFFmpegRoutine,
                       PGenXVppRoutine>(routine, std::forward<Fn>(fn));
}

}  // namespace

bool updateRoutineWeight(Routine* routine, int weight) {
    return withAnyWrapper(routine, [weight](auto& w) { w.updateWeight(weight); });
}

bool updateRoutineScaleScore(Routine* routine, double score) {
    return withAnyWrapper(routine, [score](auto& w) { w.updateScaleScore(score); });
}

bool resetInferenceRoutine(Routine* routine) {
    // Only the four inference wrappers have reset; an encode or VPP wrapper gets false here.
    return withWrapper<PCpuInferenceRoutine, PGenXInferenceRoutine, PMoviInferenceRoutine,
                       PMultiDevInferenceRoutine>(routine, [](auto& w) { w.reset(); });
}

}  // namespace sorv
