// The "Python" hook kind: runs user functions from Python modules as a
// stage's pre- and post-processing steps, in one embedded interpreter per
// process. Module convention (what a hook author writes against):
//  - get-object function: called once per callback, with the string of
//    "GetObjectParam" when it is set and not empty, else without argument;
//    its result is the user object;
//  - processing functions: called per frame with (user object, frame dict);
//    the dict maps each non-empty buffer name to
//    (array, length, (3 sizes), (3 strides), format), plus "FrameNo";
//    arrays are read-only uint8 views that keep their buffer alive;
//  - result: a dict (or a 1-tuple holding one) of name ->
//    (data, length, (3 sizes), (3 strides)[, format]); data is an array
//    (wrapped without copying, no longer than its bytes), a string (the
//    input of that name passed on) or anything else (the input of the
//    entry's own name passed on).
// Thread-safe: every touch of a Python object holds the interpreter lock.
#pragma once

#include <string>

#include "Callback.h"

struct _object;  // PyObject

namespace sorv {

class PythonCallback : public Callback {
public:
    using PyRef = struct ::_object*;

    // Loads the functions named by "GetObjectFile"/"GetObjectFunc",
    // "PreProcFile"/"PreProcFunc" and "PostProcFile"/"PostProcFunc" (a pair
    // with an empty value is skipped), starts the interpreter and calls the
    // get-object function. A step that cannot be loaded is reported as not
    // enabled; nothing here fails the construction.
    explicit PythonCallback(ParamMap& params);
    ~PythonCallback() override;

    bool enablePreProcess() override;
    bool enablePostProcess() override;
    void preProcess(BufferMap& in, BufferMap& out, int frame) override;
    void postProcess(BufferMap& in, BufferMap& out, int frame) override;

    // Calls `fn` with the user object and the frame dict of `in`, and puts
    // the buffers of its result into `out`. A call that raises logs
    // "Python Error:", prints the traceback and leaves `out` unchanged.
    virtual void execute(PyRef fn, BufferMap& in, BufferMap& out, int frame);

    // Starts the interpreter (with NumPy) once per process; later calls do
    // nothing. Leaves the interpreter lock free.
    static void initPython();
    // Releases the cached modules and ends the interpreter. Callbacks and
    // buffers made before it drop their Python references without touching
    // the ended interpreter.
    static void uninitPython();
    // Imports the module of `file` (once per file text; a failed import is
    // cached too) and returns a new reference to its callable `func`, or
    // null. The module's folder is added to sys.path as a path entry.
    static PyRef loadPython(std::string file, std::string func);

    // Folder added to sys.path and dotted module name for a module file:
    // "mod.py" -> ("./", "mod"), "a/b/c/mod.py" -> ("a/b", "c.mod"),
    // "/hooks/mod.py" -> ("/", "hooks.mod").
    static void modulePath(const std::string& file, std::string& dir, std::string& module);

private:
    PyRef m_pyObject = nullptr;
    PyRef m_pyGetObjectFunc = nullptr;
    PyRef m_pyPreProcFunc = nullptr;
    PyRef m_pyPostProcFunc = nullptr;
    // Interpreter run these references belong to (see uninitPython).
    unsigned m_uGeneration = 0;
};

}  // namespace sorv
