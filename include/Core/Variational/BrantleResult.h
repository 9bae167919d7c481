#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core/Variational/NdArray.h"

namespace Hexlume {

/// Differentiation methods the gradient members take. They all run adjoint
/// differentiation; the argument is carried for the callers that name it.
enum DiffMethod : std::int32_t {
    /// Adjoint differentiation ("Efficient calculation of gradients in classical
    /// simulations of variational quantum algorithms").
    ADJOINT_DIFF = 1,
};

/// The values the gradient members of VariationalQuantumCircuit return.
class BrantleResult {
public:
    /// The gradient of every element of a Parameter, in flat (row-major) order,
    /// with a shape: the Parameter's dims when produced by the gradient members,
    /// so that at({i, j}) reads the gradient of the element Param({i, j}).
    class ResGradients {
    public:
        ResGradients() = default;
        /// The values as given and `dims` as the shape (NdArrayBase::set_dims and
        /// its refusal; an empty list leaves no dims). The values are not resized
        /// to the shape.
        ResGradients(std::vector<double> values, const std::vector<std::uint64_t> &dims);

        /// The value at a multi-index over the shape: flat index by
        /// NdArrayBase::flat_index (IndexOutOfBoundsException when not below the
        /// element total, std::out_of_range "invalid vector subscript" for more
        /// indices than dims), then std::out_of_range "invalid vector subscript"
        /// past the end of the values.
        double at(const std::vector<std::uint64_t> &idx_s) const;
        /// A copy of the values.
        std::vector<double> gradients() const { return m_array.values(); }
        /// The number of values.
        std::size_t size() const { return m_array.values().size(); }

        /// {Parameter.at([0]):0.1,Parameter.at([1]):-0.2}, each value labelled by
        /// its digits over the strides; with_type wraps it as
        /// {gradient(double):{...}}. Numbers as a default stream writes them.
        std::string to_string(bool with_type) const;

        const std::vector<double> &values() const { return m_array.values(); }
        const std::vector<std::uint64_t> &dims() const { return m_array.get_dims(); }
        const std::vector<std::uint64_t> &strides() const { return m_array.get_strides(); }
        /// Product of the dims (0 without dims).
        std::uint64_t element_total() const { return m_array.size(); }

    private:
        NdArray m_array;
    };

    /// Gradients together with the expectation value they belong to.
    class ResGradientsAndExpectation : public ResGradients {
    public:
        ResGradientsAndExpectation() = default;
        ResGradientsAndExpectation(ResGradients gradients, double expectation)
            : ResGradients(std::move(gradients)), m_expectation(expectation)
        {
        }

        double expectation_val() const { return m_expectation; }
        /// (expectation, copy of the gradient values).
        std::pair<double, std::vector<double>> data() const { return {m_expectation, gradients()}; }

        /// {"expectation":E,"gradients":<gradients without type>}; with_type
        /// prefixes "(gradient and expectation)".
        std::string to_string(bool with_type) const;

    private:
        double m_expectation = 0.0;
    };

    /// One result per parameter group, in group order.
    template <class T>
    class ResN {
        static_assert(std::is_same_v<T, ResGradients> || std::is_same_v<T, ResGradientsAndExpectation>,
                      "ResN holds ResGradients or ResGradientsAndExpectation");

    public:
        ResN() = default;
        explicit ResN(std::vector<T> items) : m_items(std::move(items)) {}

        void push_back(T item) { m_items.push_back(std::move(item)); }
        void reserve(std::size_t count) { m_items.reserve(count); }

        /// Element idx; idx not below size() throws std::runtime_error
        /// class_name() + "::at : idx out of range\n".
        const T &at(std::size_t idx) const
        {
            if (idx >= m_items.size())
                throw std::runtime_error(class_name() + "::at : idx out of range\n");
            return m_items[idx];
        }
        std::size_t size() const { return m_items.size(); }
        const std::vector<T> &items() const { return m_items; }

        /// Per element, in order: its values (ResGradients) or its
        /// (expectation, values) pair (ResGradientsAndExpectation).
        auto data() const
        {
            if constexpr (std::is_same_v<T, ResGradientsAndExpectation>) {
                std::vector<std::pair<double, std::vector<double>>> out;
                out.reserve(m_items.size());
                for (const T &item : m_items)
                    out.push_back(item.data());
                return out;
            } else {
                std::vector<std::vector<double>> out;
                out.reserve(m_items.size());
                for (const T &item : m_items)
                    out.push_back(item.gradients());
                return out;
            }
        }

        /// (gradient(double)):[e0,e1] or ((gradient and expectation)):[e0,e1],
        /// each element's text without type.
        std::string to_string() const
        {
            std::string text = "(" + std::string(kind_word()) + "):[";
            for (std::size_t i = 0; i < m_items.size(); ++i) {
                if (i != 0)
                    text += ",";
                text += m_items[i].to_string(false);
            }
            return text + "]";
        }

        /// "ResN<ResGradients>" or "ResN<ResGradientsAndExpectation>".
        static std::string class_name()
        {
            return std::is_same_v<T, ResGradientsAndExpectation> ? "ResN<ResGradientsAndExpectation>"
                                                                  : "ResN<ResGradients>";
        }

    private:
        static const char *kind_word()
        {
            return std::is_same_v<T, ResGradientsAndExpectation> ? "(gradient and expectation)"
                                                                  : "gradient(double)";
        }

        std::vector<T> m_items;
    };
};

} // namespace Hexlume
