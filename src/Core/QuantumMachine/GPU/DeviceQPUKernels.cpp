// The gate kernels, their functors and measurement on the cards: until they are
// built a state on the cards can be allocated, loaded and read back, and every
// gate or measurement on it fails.

#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include <stdexcept>

namespace {

[[noreturn]] void no_kernels(const char *operation)
{
    throw std::runtime_error(std::string(operation) + ": this build has no gate kernels for the graphics cards");
}

} // namespace

bool DeviceQPU::init_gate_functors() { return true; }

int DeviceQPU::apply_gate(int, const Amplitudes &, const QubitList &, std::size_t, bool)
{
    require_card();
    no_kernels("DeviceQPU::apply_gate");
}

int DeviceQPU::apply_controlled_oracle(int, const Amplitudes &, const QubitList &, const QubitList &, bool)
{
    require_card();
    no_kernels("DeviceQPU::apply_controlled_oracle");
}

int DeviceQPU::measure_qubit(std::uint64_t)
{
    require_card();
    no_kernels("DeviceQPU::measure_qubit");
}
