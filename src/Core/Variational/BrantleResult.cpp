/*
 * Stores gradient values together with an n-dimensional shape and turns them into text. `at` maps
 * a multi-index to a flat position and reads that element through a checked access. `to_string`
 * recovers each value's multi-index from the shape's strides and labels the value with it. The
 * gradient-and-expectation result puts its expectation ahead of the same gradient text. Every
 * stream is given the classic locale before any number is written, so `write_number` always prints
 * a decimal point.
 */
#include "Core/Variational/BrantleResult.h"

#include <locale>
#include <sstream>

#include "Core/Utilities/CheckedAccess.h"

namespace Hexlume {

namespace {

// Default stream formatting (%g, 6 significant digits); the classic locale keeps
// the decimal point whatever the global locale is.
void write_number(std::ostringstream &os, double x) { os << x; }

} // namespace

BrantleResult::ResGradients::ResGradients(std::vector<double> values, const std::vector<std::uint64_t> &dims)
{
    m_array.values() = std::move(values);
    m_array.NdArrayBase::set_dims(dims);
}

double BrantleResult::ResGradients::at(const std::vector<std::uint64_t> &idx_s) const
{
    return checked_element(m_array.values(), m_array.flat_index(idx_s));
}

std::string BrantleResult::ResGradients::to_string(bool with_type) const
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // With the type, the whole text is wrapped once more: "{gradient(double):{...}}".
    if (with_type)
        os << "{gradient(double):";
    os << "{";
    const std::vector<double> &values = m_array.values();
    const std::vector<std::uint64_t> &strides = m_array.get_strides();
    // Each flat position k is split into one digit per stride, outermost first. With strides 3,1
    // and k = 4: 4 / 3 = 1 leaves 1, and 1 / 1 = 1, so the value is written as
    // "Parameter.at([1,1]):" followed by the number.
    for (std::size_t k = 0; k < values.size(); ++k) {
        os << "Parameter.at([";
        std::uint64_t rest = k;
        for (std::size_t i = 0; i < strides.size(); ++i) {
            // A zero stride only follows a dim of 0, which leaves no values to label.
            const std::uint64_t digit = strides[i] == 0 ? 0 : rest / strides[i];
            if (strides[i] != 0)
                rest %= strides[i];
            if (i != 0)
                os << ",";
            os << digit;
        }
        os << "]):";
        write_number(os, values[k]);
        if (k + 1 != values.size())
            os << ",";
    }
    os << "}";
    if (with_type)
        os << "}";
    return os.str();
}

std::string BrantleResult::ResGradientsAndExpectation::to_string(bool with_type) const
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    if (with_type)
        os << "(gradient and expectation)";
    os << "{\"expectation\":";
    write_number(os, m_expectation);
    // The gradients are written without their type prefix, so the type label appears once, at the
    // front of the whole text.
    os << ",\"gradients\":" << ResGradients::to_string(false) << "}";
    return os.str();
}

} // namespace Hexlume
