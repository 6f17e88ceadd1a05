// Internal to the Python hook: the frame dict handed to a hook and the
// reading of its answer. Every function here must be called with the
// interpreter lock held.
#pragma once

#include <Python.h>

#include <string>

#include "ExecuteBuffer.h"

namespace sorv {
namespace pyresult {

// Frame dict of the non-empty buffers of `in` (name -> (array, length,
// sizes, strides, format)), then "FrameNo". New reference, or null with a
// Python error pending.
PyObject* frameDict(BufferMap& in, int frame);

// Puts the buffers that the hook's answer names into `out`: the answer is a
// dict of name -> (data, length, (3 sizes), (3 strides)[, format]), or a
// 1-tuple holding one; data is an array, the name of an input, or anything
// else for the input of the entry's own name. Entries that cannot be used
// are skipped. Returns "" when the whole answer was used, else what was
// wrong with it (the first problem found). `alive` and `generation` go with
// the buffers made over returned arrays (see pyarrays::bufferOf).
std::string readAnswer(PyObject* answer, BufferMap& in, BufferMap& out, bool (*alive)(unsigned),
                       unsigned generation);

}  // namespace pyresult
}  // namespace sorv
