#include "brantle/ReleasedCall.h"

namespace py = pybind11;

namespace Hexlume::Python {

bool on_main_thread()
{
    // A plain number: nothing of the interpreter's is kept past its end.
    static const auto main_ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return PyThread_get_thread_ident() == main_ident;
}

bool signal_handler_raised(void *watch)
{
    py::gil_scoped_acquire acquire;
    if (PyErr_CheckSignals() == 0)
        return false;
    static_cast<SignalWatch *>(watch)->raised = std::make_unique<py::error_already_set>();
    return true;
}

} // namespace Hexlume::Python
