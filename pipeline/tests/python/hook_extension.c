/* A compiled module for the hook tests, "ext": value() answers
 * (EXT_VALUE, calls so far), the calls counted in the library's static
 * state. Built once per value; with EXT_ONCE its set-up refuses a second
 * one in the process, as NumPy's core and pybind11's registry do. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static long calls = 0;
static int setUp = 0;

static PyObject* value(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    ++calls;
    return Py_BuildValue("(ll)", (long)EXT_VALUE, calls);
}

static PyMethodDef methods[] = {{"value", value, METH_NOARGS, "(EXT_VALUE, calls so far)"}, {NULL, NULL, 0, NULL}};

static struct PyModuleDef definition = {PyModuleDef_HEAD_INIT, "ext", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_ext(void) {
#ifdef EXT_ONCE
    if (setUp) {
        PyErr_SetString(PyExc_ImportError, "cannot load module more than once per process");
        return NULL;
    }
#endif
    setUp = 1;
    return PyModule_Create(&definition);
}
