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

ObjectLock::ObjectLock(std::mutex &mutex) : m_first(mutex, std::defer_lock)
{
    if (m_first.try_lock())
        return;
    py::gil_scoped_release release;
    m_first.lock();
}

ObjectLock::ObjectLock(std::mutex &first, std::mutex &second)
    : m_first(first, std::defer_lock), m_second(second, std::defer_lock)
{
    if (&first == &second) {
        m_second.release();
        if (m_first.try_lock())
            return;
        py::gil_scoped_release release;
        m_first.lock();
        return;
    }
    if (std::try_lock(m_first, m_second) == -1)
        return;
    py::gil_scoped_release release;
    std::lock(m_first, m_second);
}

} // namespace Hexlume::Python
