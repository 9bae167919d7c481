// The extension module Python imports: a loader for the bindings proper.
//
// The OpenMP runtime reads its wait policy once, when it is loaded. By default
// an idle worker thread spins for about 300,000 rounds before it sleeps; on a
// machine whose cores are shared with other work, the spinning threads take
// turns from the working ones, and one call can take hundreds of times longer.
// A passive wait (no spinning) is steady but pays a wake-up per parallel region,
// which multiplies the time of mid-size states on a quiet machine. A spin of
// 10,000 rounds, measured, keeps the quiet machine's speed and most of the
// passive wait's steadiness. This loader sets it before the bindings, and with
// them the core library and the OpenMP runtime, are loaded, unless the user has
// chosen a policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT): what the user set is left
// alone, and the process environment is restored once the runtime has read it.
// When the runtime is already loaded (by the other module, or by another
// library), its settings stand.
#include <Python.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace {

/// The folder of this loader's own file.
std::string own_folder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_folder), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool wait_policy_chosen()
{
    return std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr;
}

PyObject *load_bindings()
{
    const std::string path = own_folder() + "/" HEXLUME_BINDINGS_PATH;
    const bool choose = !wait_policy_chosen();
    if (choose)
        setenv("GOMP_SPINCOUNT", "10000", 0);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (choose)
        unsetenv("GOMP_SPINCOUNT");
    if (handle == nullptr) {
        PyErr_Format(PyExc_ImportError, "cannot load the bindings %s: %s", path.c_str(), dlerror());
        return nullptr;
    }
    using Init = PyObject *(*)();
    auto init = reinterpret_cast<Init>(dlsym(handle, HEXLUME_BINDINGS_INIT));
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "the bindings %s have no %s", path.c_str(), HEXLUME_BINDINGS_INIT);
        return nullptr;
    }
    return init();
}

} // namespace

PyMODINIT_FUNC HEXLUME_LOADER_INIT() { return load_bindings(); }
