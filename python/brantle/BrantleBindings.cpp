#include "brantle/BrantleBindings.h"

namespace Hexlume::Python {

void init_brantle_module(pybind11::module_ &)
{
}

} // namespace Hexlume::Python
