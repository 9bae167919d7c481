#pragma once

#include <cstdint>
#include <vector>

namespace Hexlume {

/// Row-major shape of an n-dimensional array: the sizes, their strides and the
/// element total. A new shape has no dims and total 0.
class NdArrayBase {
public:
    /// Sets dims, strides and total. An empty list changes nothing. A product
    /// that would overflow (a size not below floor((2^64 - 1) / running product)),
    /// or a 0 followed by further sizes, throws std::runtime_error
    /// "NdArrayBase : failed to set dim_size_s\n" and leaves the shape as it was.
    void set_dims(const std::vector<std::uint64_t> &dims);

    /// Row-major flat position of a multi-index; [] gives 0. Only the running sum
    /// is bounded, not each digit: more indices than dims throw std::out_of_range
    /// "invalid vector subscript", a position not below the total throws
    /// IndexOutOfBoundsException.
    std::uint64_t flat_index(const std::vector<std::uint64_t> &idx) const;

    const std::vector<std::uint64_t> &get_dims() const { return m_dims; }
    const std::vector<std::uint64_t> &get_strides() const { return m_strides; }
    /// Product of the dims; 0 until dims are set.
    std::uint64_t size() const { return m_total; }

private:
    std::vector<std::uint64_t> m_dims;
    std::vector<std::uint64_t> m_strides;
    std::uint64_t m_total = 0;
};

/// A shape together with one double per element.
class NdArray : public NdArrayBase {
public:
    /// The shape as NdArrayBase::set_dims, then the values resized to the new
    /// total (new entries 0.0, surplus dropped). A refused shape keeps the values.
    void set_dims(const std::vector<std::uint64_t> &dims);

    /// Copies `values` (unless they are this array's own) as they are, then sets
    /// the shape only: the values are not resized to the total.
    void assign(const std::vector<double> &values, const std::vector<std::uint64_t> &dims);

    const std::vector<double> &values() const { return m_values; }
    std::vector<double> &values() { return m_values; }

private:
    std::vector<double> m_values;
};

} // namespace Hexlume
