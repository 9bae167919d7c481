/*
 * Holds a multi-dimensional block of variational values: its shape and strides, optional dimension
 * labels, labels on single elements, a private copy of bound data, and per-element gradients plus
 * one expectation that gradient passes add into. Dims are set first with set_dims or
 * set_dims_info. bind_data then copies one set of values and zeroes the gradients and expectation,
 * after which evaluation reads through data_at and accumulates through add_gradient and
 * add_expectation. binding and restore take and put back that bound state so a caller can undo a
 * bind.
 */
#include "Core/Variational/Parameter.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace Hexlume {

// Values kept across a reshape stay at the same flat positions, added positions read zero and
// added dimension labels are empty. Without bound data the values are left alone.
void Parameter::set_dims(const std::vector<std::uint64_t> &dims)
{
    // Everything is built aside and committed with moves, so a refused shape or a
    // failed allocation leaves the Parameter as it was.
    NdArrayBase shape = m_shape;
    shape.set_dims(dims);
    NdArray gradients = m_gradients;
    gradients.set_dims(dims);
    std::vector<double> values;
    if (m_has_data) {
        values = m_values;
        values.resize(shape.size(), 0.0);
    }
    std::vector<std::string> dim_labels = m_dim_labels;
    dim_labels.resize(dims.size());

    m_shape = std::move(shape);
    m_gradients = std::move(gradients);
    if (m_has_data)
        m_values = std::move(values);
    m_dim_labels = std::move(dim_labels);
}

void Parameter::set_dims_info(const std::vector<std::uint64_t> &dims, const std::vector<std::string> &labels)
{
    if (dims.size() != labels.size())
        throw std::runtime_error(
            "Parameter: Error, set_dims_info, dim_size_s.size() should be same with dim_label_s.size()");
    std::unordered_set<std::string> seen;
    for (const auto &label : labels) {
        if (!seen.insert(label).second)
            throw std::runtime_error("Parameter: Error, set_dims_info, can't use same labels");
    }

    set_dims(dims);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        m_dim_labels[i] = labels[i];
        m_dims_by_label[labels[i]] = i;
    }
    // Clearing the bound flag makes data_at return 0.0 until the next bind_data.
    m_bound = false;
}

std::uint64_t Parameter::flat_index(const std::vector<std::uint64_t> &idx) const
{
    return m_shape.flat_index(idx);
}

std::vector<std::uint64_t> Parameter::multi_index(std::uint64_t flat) const
{
    // Walks the strides in order, taking each quotient as that dimension's index. For example,
    // strides {3,1} turn flat 5 into {1,2}. A zero stride gives index 0.
    if (flat > size())
        return {};
    std::vector<std::uint64_t> digits;
    digits.reserve(get_strides().size());
    for (const std::uint64_t stride : get_strides()) {
        if (stride == 0) {
            digits.push_back(0);
            continue;
        }
        digits.push_back(flat / stride);
        flat %= stride;
    }
    return digits;
}

void Parameter::record_label(std::uint64_t flat, const std::string &label)
{
    m_labels_by_element[flat] = label;
    m_elements_by_label[label] = flat;
}

std::uint64_t Parameter::set_label(const std::vector<std::uint64_t> &idx, const std::string &label)
{
    // A label names one element only, so reusing it throws even for the same index.
    if (m_elements_by_label.count(label) != 0)
        throw std::runtime_error("Can't set same label to different data element of the parameter");
    const std::uint64_t flat = flat_index(idx);
    record_label(flat, label);
    return flat;
}

void Parameter::insert_label(const std::vector<std::uint64_t> &idx, const std::string &label)
{
    // Skips the duplicate check, so a label already in use is moved to this element in the
    // label-to-element map.
    record_label(flat_index(idx), label);
}

std::uint64_t Parameter::pos_at(const std::string &label) const
{
    auto it = m_elements_by_label.find(label);
    if (it == m_elements_by_label.end())
        throw std::runtime_error("Parameter: Error, pos_at, no element with label(" + label + ")");
    return it->second;
}

std::string Parameter::label_at(std::uint64_t flat) const
{
    auto it = m_labels_by_element.find(flat);
    // An element without a label gives an empty string rather than throwing, unlike pos_at.
    return it == m_labels_by_element.end() ? std::string() : it->second;
}

void Parameter::bind_data(const double *data)
{
    m_bound = true;
    if (get_dims().empty())
        throw std::runtime_error("NdArray: Before bind data,should set dims first");
    if (data == nullptr)
        throw std::runtime_error("NdArray: No data to bind");

    // The caller's array is guaranteed only for the duration of this call, while
    // expressions may be evaluated much later: keep our own copy.
    m_values.assign(data, data + size());
    m_has_data = true;
    // Gradients and expectation restart at zero for each bind, so what accumulates afterwards
    // belongs only to this set.
    std::fill(m_gradients.values().begin(), m_gradients.values().end(), 0.0);
    m_expectation = 0.0;
}

double Parameter::data_at(std::uint64_t flat) const
{
    // Before any bind, or after set_dims_info, every element reads as 0.0.
    if (!m_bound)
        return 0.0;
    if (!m_has_data)
        throw std::runtime_error("NdArray: No data is bound");
    // A variable may outlive a shrinking of the dims.
    if (flat >= size())
        throw IndexOutOfBoundsException();
    return m_values[flat];
}

double Parameter::add_gradient(std::uint64_t flat, double g)
{
    if (flat >= size())
        throw IndexOutOfBoundsException();
    // Returns the element's running total after adding g.
    return m_gradients.values()[flat] += g;
}

double Parameter::add_expectation(double x)
{
    m_expectation += x;
    return m_expectation;
}

Parameter::Binding Parameter::binding() const
{
    return Binding{m_values, m_has_data, m_bound, m_gradients.values(), m_expectation};
}

void Parameter::restore(Binding binding) noexcept
{
    // Only moves happen here, and the function is noexcept, so it can run on a refusal path
    // without raising a second error.
    m_values = std::move(binding.values);
    m_has_data = binding.has_data;
    m_bound = binding.bound;
    m_gradients.values() = std::move(binding.gradients);
    m_expectation = binding.expectation;
}

} // namespace Hexlume
