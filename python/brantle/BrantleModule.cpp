// Entry point of the `brantle` extension module.
#include <pybind11/pybind11.h>

#include "brantle/BrantleBindings.h"
#include "common/VersionGate.h"

namespace py = pybind11;

namespace {

// Module definition passed to create_extension_module; it is kept at namespace scope because the
// module keeps pointing to it after this function returns.
PyModuleDef brantle_module_def;

} // namespace

extern "C" PYBIND11_EXPORT PyObject *PyInit_brantle()
{
    const char *compiled_for = HEXLUME_PYTHON_VERSION;
    const char *interpreter = Py_GetVersion();
    // An interpreter whose version does not match the compiled one fails the import with
    // ImportError naming both versions.
    if (!Hexlume::Python::interpreter_version_matches(compiled_for, interpreter)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     compiled_for, interpreter);
        return nullptr;
    }
    // Sets up pybind11's shared internals before any binding is registered.
    py::detail::get_internals();
    auto module = py::module_::create_extension_module("brantle", nullptr, &brantle_module_def);
    try {
        Hexlume::Python::init_brantle_module(module);
        return module.release().ptr();
    } catch (py::error_already_set &e) {
        // The Python error from initialisation becomes the cause of an ImportError; both catches
        // fall through to return nullptr with the error set.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
