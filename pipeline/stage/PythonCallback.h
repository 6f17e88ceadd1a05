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
// Each hook file is imported from its path under a module name of its own
// ("sorv_hook_<n>"), once per file text, content of its folder and realm
// (HookFiles.h): a file replaced by other bytes, or beside files of other
// bytes, is imported again, and so is one loaded for another realm; the
// modules beside it are its folder's own. The owner in scope
// (HookOwner.h, a pipeline) keeps the modules its hooks were made from for
// its later hooks, and a module is released once no owner and no callback
// holds it, or kept for the same bytes while something still refers to it
// (PythonModules.h). The interpreter is isolated from
// the environment of the program (PYTHON* variables, the user's site
// folder, the locale) and writes no byte code.
//
// Failures (recorded as the Callback's, the first one logged with the hook's
// file and function): a configured function that cannot be loaded (the file
// cannot be imported, has no such function, or it is not callable), a
// get-object function that raises or is missing while a processing function
// is configured, a call that raises, and an answer that is not the
// documented dict or has entries that cannot be used. The step's output then
// holds what could be used of the answer (nothing after a raise).
// Thread-safe: every touch of a Python object holds the interpreter lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Callback.h"

struct _object;  // PyObject

namespace sorv {

struct PythonHookStep;  // the configuration keys of one hook step

class PythonCallback : public Callback {
public:
    using PyRef = struct ::_object*;

    // Loads the functions named by "GetObjectFile"/"GetObjectFunc",
    // "PreProcFile"/"PreProcFunc" and "PostProcFile"/"PostProcFunc" (a pair
    // with an empty value is skipped), starts the interpreter and calls the
    // get-object function. A step that cannot be loaded is reported as not
    // enabled and recorded as a failure; the construction itself never fails.
    explicit PythonCallback(ParamMap& params);
    ~PythonCallback() override;

    bool enablePreProcess() override;
    bool enablePostProcess() override;
    void preProcess(BufferMap& in, BufferMap& out, int frame) override;
    void postProcess(BufferMap& in, BufferMap& out, int frame) override;

    // Calls `fn` with the user object and the frame dict of `in`, and puts
    // the buffers of its result into `out`. A call that raises records a
    // failure ("Python Error: ..." and the traceback when it is the first)
    // and leaves `out` unchanged; an unusable answer records one too.
    virtual void execute(PyRef fn, BufferMap& in, BufferMap& out, int frame);

    // Starts the interpreter (with NumPy) once per process; later calls do
    // nothing. Leaves the interpreter lock free.
    static void initPython();
    // Releases the cached modules and ends the interpreter. Callbacks and
    // buffers made before it drop their Python references without touching
    // the ended interpreter.
    static void uninitPython();
    // Imports the hook file `file` (once per file text and content of its
    // folder; a failed import is kept too while a hook holds it) and returns
    // a new reference to its callable `func`, or null.
    static PyRef loadPython(std::string file, std::string func);

private:

    // As loadPython; on failure `why` names the file and function and says
    // what is wrong. The module stays while `hold` (when given) lives.
    static PyRef loadFunction(const std::string& file, const std::string& func, std::string& why,
                              std::shared_ptr<void>* hold = nullptr);
    // "<step> hook <function> of <file>", for messages.
    std::string hookName(const PythonHookStep& step) const;
    std::string hookName(PyRef fn) const;

    PyRef m_pyObject = nullptr;
    PyRef m_pyGetObjectFunc = nullptr;
    PyRef m_pyPreProcFunc = nullptr;
    PyRef m_pyPostProcFunc = nullptr;
    // Interpreter run these references belong to (see uninitPython).
    unsigned m_uGeneration = 0;
    // Shares of the modules the functions come from: released after the
    // references above, so that the last one frees the modules whole.
    std::vector<std::shared_ptr<void>> m_vModules;
};

}  // namespace sorv
