#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Utilities/ObjectMutex.h"
#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/NdArray.h"

namespace Hexlume {

/// The n-dimensional array of parameter values a variational circuit draws its
/// angles from: element and dim labels, the values of the last binding, one
/// gradient per element and an expectation accumulator.
///
/// Shared through std::shared_ptr by a circuit, its template, expression
/// variables and gates; used by one thread at a time: callers that may run on
/// several threads take mutex() around every use of the circuit, its template
/// or an expression over this Parameter.
class Parameter {
public:
    Parameter() = default;

    /// Reshapes the bound values and the gradients (both keep their flat entries,
    /// new ones 0.0). Dim labels are resized to dims.size(), so an empty list keeps
    /// the shape but drops them. Does not end a binding. On a refused shape
    /// nothing changes.
    void set_dims(const std::vector<std::uint64_t> &dims);

    /// As set_dims, then labels dimension i with labels[i]; ends the binding.
    /// Different counts or a repeated label are refused before the shape is looked at.
    void set_dims_info(const std::vector<std::uint64_t> &dims, const std::vector<std::string> &labels);

    std::uint64_t size() const { return m_shape.size(); }
    const std::vector<std::uint64_t> &get_dims() const { return m_shape.get_dims(); }
    const std::vector<std::uint64_t> &get_strides() const { return m_shape.get_strides(); }
    /// One label per dimension, empty text where none was given.
    const std::vector<std::string> &get_dim_labels() const { return m_dim_labels; }

    /// NdArrayBase::flat_index on the value shape.
    std::uint64_t flat_index(const std::vector<std::uint64_t> &idx) const;
    /// Row-major digits of `flat`; empty when flat exceeds the total. A zero
    /// stride (a trailing dim of 0) gives digit 0.
    std::vector<std::uint64_t> multi_index(std::uint64_t flat) const;

    /// Labels the element at `idx` and returns its flat index. A label already in
    /// use, on any element, is refused.
    std::uint64_t set_label(const std::vector<std::uint64_t> &idx, const std::string &label);
    /// Labels the element at `idx`, replacing its earlier label; the earlier label
    /// still finds the element through pos_at.
    void insert_label(const std::vector<std::uint64_t> &idx, const std::string &label);
    std::uint64_t pos_at(const std::string &label) const;
    /// The element's label, or empty text.
    std::string label_at(std::uint64_t flat) const;

    /// Copies size() values from `data` (row-major in the dims) into the
    /// Parameter, so nothing refers to the caller's array after the call, then
    /// zeroes the gradients and the expectation. The binding flag is raised
    /// before the checks: a refused binding leaves the Parameter bound to the
    /// previous values, or to none.
    void bind_data(const double *data);
    bool is_bound() const { return m_bound; }
    /// 0.0 while not bound; otherwise the value bound last. Bound without values:
    /// "NdArray: No data is bound"; flat not below size(): IndexOutOfBoundsException.
    double data_at(std::uint64_t flat) const;

    /// gradient[flat] += g, returning the new entry; flat not below size() throws
    /// IndexOutOfBoundsException.
    double add_gradient(std::uint64_t flat, double g);
    const std::vector<double> &get_gradients() const { return m_gradients.values(); }

    double add_expectation(double x);
    double get_expectation() const { return m_expectation; }

    /// What bind_data and the runs over a binding change: the bound values, the
    /// gradients and the expectation.
    struct Binding {
        std::vector<double> values;
        bool has_data = false;
        bool bound = false;
        std::vector<double> gradients;
        double expectation = 0.0;
    };
    Binding binding() const;
    /// Puts back a binding taken from this Parameter while its dims stay as they were.
    void restore(Binding binding) noexcept;

    /// The lock of this Parameter and of everything built over it; a copy of
    /// the Parameter has its own.
    ForkSafeMutex &mutex() const { return m_mutex.get(); }

private:
    void record_label(std::uint64_t flat, const std::string &label);

    std::unordered_map<std::uint64_t, std::string> m_labels_by_element;
    // May keep a label that was later replaced on its element.
    std::unordered_map<std::string, std::uint64_t> m_elements_by_label;
    std::vector<std::string> m_dim_labels;
    // Earlier entries are never removed.
    std::unordered_map<std::string, std::uint64_t> m_dims_by_label;
    NdArrayBase m_shape;
    // The values of the last successful binding, one per element while m_has_data.
    std::vector<double> m_values;
    bool m_has_data = false;
    NdArray m_gradients;
    bool m_bound = false;
    double m_expectation = 0.0;
    ObjectMutex m_mutex;
};

} // namespace Hexlume
