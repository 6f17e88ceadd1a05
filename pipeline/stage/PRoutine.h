// The framework's routine wrappers: one per routine class of the routine
// library that the executor creates directly. They reach the members the
// executor and the pre-test need: a routine's weight and scale score, an
// inference routine's input count, and the inference routines' reset.
// Made with shared ownership by task building; not thread-safe (called
// while the task is not running).
#pragma once

#include <memory>

#include "DeviceParam.h"
#include "EncodeRoutines.h"
#include "InferenceRoutines.h"
#include "VppRoutines.h"

namespace sorv {

// Operations every inference wrapper adds, in slot order.
#define SORV_INFERENCE_WRAPPER(Name, Base)                                       \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(DeviceParam& param) : Base(param) {}                       \
        /* Stores the routine's weight. */                                       \
        virtual void updateWeight(int weight) { m_iWeight = weight; }            \
        /* Stores the routine's scale score. */                                  \
        virtual void updateScaleScore(double score) { m_dScaleScore = score; }   \
        /* Largest input count of the loaded networks; 1 when none. */          \
        virtual int getInputCount() { return largestInputCount(m_vNetworks); }   \
        /* Marks the routine as reset (class marker -1). */                      \
        virtual void reset() { m_iRoutineMarker = -1; }                          \
    };

// Operations the encode and scaling wrappers add.
#define SORV_WEIGHTED_WRAPPER(Name, Base)                                        \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(DeviceParam& param) : Base(param) {}                       \
        virtual void updateWeight(int weight) { m_iWeight = weight; }            \
        virtual void updateScaleScore(double score) { m_dScaleScore = score; }   \
    };

// The largest m_iInputCount of `networks`, at least 1.
template <class Networks>
int largestInputCount(const Networks& networks) {
    int n = 1;
    for (const auto& net : networks) n = net.m_iInputCount > n ? net.m_iInputCount : n;
    return n;
}

SORV_INFERENCE_WRAPPER(PCpuInferenceRoutine, CpuInferenceRoutine)
SORV_INFERENCE_WRAPPER(PGenXInferenceRoutine, GenXInferenceRoutine)
SORV_INFERENCE_WRAPPER(PMoviInferenceRoutine, MoviInferenceRoutine)
SORV_INFERENCE_WRAPPER(PMultiDevInferenceRoutine, MultiDInferenceRoutine)
SORV_WEIGHTED_WRAPPER(PCpuEncRoutine, CPUEncRoutine)
SORV_WEIGHTED_WRAPPER(PGenXEncMsdkRoutine, GenXMsdkEncRoutine)
SORV_WEIGHTED_WRAPPER(PGenXEncFFmpegRoutine, GenXEncFFmpegRoutine)
SORV_WEIGHTED_WRAPPER(PGenXVppRoutine, GenXVppRoutine)

#undef SORV_INFERENCE_WRAPPER
#undef SORV_WEIGHTED_WRAPPER

// Calls updateWeight / updateScaleScore on `routine` when it is one of the
// wrappers above; false (nothing done) for any other routine.
bool updateRoutineWeight(Routine* routine, int weight);
bool updateRoutineScaleScore(Routine* routine, double score);
// Calls reset on `routine` when it is an inference wrapper; false otherwise.
bool resetInferenceRoutine(Routine* routine);

}  // namespace sorv
