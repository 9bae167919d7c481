#include "Core/Variational/NdArray.h"

#include <limits>
#include <stdexcept>

#include "Core/Utilities/CheckedAccess.h"
#include "Core/Variational/IndexOutOfBoundsException.h"

namespace Hexlume {

void NdArrayBase::set_dims(const std::vector<std::uint64_t> &dims)
{
    if (dims.empty())
        return;

    constexpr std::uint64_t max_total = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = dims[0];
    for (std::size_t i = 1; i < dims.size(); ++i) {
        // A size equal to the quotient is refused too, although its product would fit.
        if (total == 0 || dims[i] >= max_total / total)
            throw std::runtime_error("NdArrayBase : failed to set dim_size_s\n");
        total *= dims[i];
    }

    m_total = total;
    m_dims = dims;
    m_strides.assign(dims.size(), 1);
    for (std::size_t j = dims.size() - 1; j-- > 0;)
        m_strides[j] = m_dims[j + 1] * m_strides[j + 1];
}

std::uint64_t NdArrayBase::flat_index(const std::vector<std::uint64_t> &idx) const
{
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < idx.size(); ++i) {
        const std::uint64_t stride = checked_element(m_strides, i);
        // Bound the true sum rather than a wrapped one: a huge digit whose product
        // wraps round to a small number must not land inside the array.
        const std::uint64_t room = m_total - sum; // sum < m_total after every step
        if (room == 0 || (stride != 0 && idx[i] > (room - 1) / stride))
            throw IndexOutOfBoundsException();
        sum += idx[i] * stride;
    }
    return sum;
}

void NdArray::set_dims(const std::vector<std::uint64_t> &dims)
{
    NdArrayBase::set_dims(dims);
    m_values.resize(size(), 0.0);
}

void NdArray::assign(const std::vector<double> &values, const std::vector<std::uint64_t> &dims)
{
    if (&values != &m_values)
        m_values = values;
    NdArrayBase::set_dims(dims);
}

} // namespace Hexlume
