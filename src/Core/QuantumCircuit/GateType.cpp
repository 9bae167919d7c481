/*
 * Throws when a gate gets fewer parameters than its type needs, naming it by its registered name
 * or else by its number; extra parameters pass.
 */
#include "Core/QuantumCircuit/GateType.h"

#include <fmt/format.h>
#include <stdexcept>

namespace Hexlume {

void check_gate_parameter_count(int type, std::size_t given)
{
    std::size_t needed = gate_parameter_count(type);
    if (given >= needed)
        return;
    auto it = gate_type_to_name.find(type);
    std::string name = it != gate_type_to_name.end() ? it->second : std::to_string(type);
    throw std::runtime_error(
        fmt::format("Gate {} needs {} parameters, but {} were given.", name, needed, given));
}

} // namespace Hexlume
