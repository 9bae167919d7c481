#pragma once

// Small helpers shared by the test files.

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <random>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

namespace TestSupport {

/// Redirects std::cerr into a string for the lifetime of the object.
class CerrCapture {
public:
    CerrCapture() : m_previous(std::cerr.rdbuf(m_buffer.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(m_previous); }
    CerrCapture(const CerrCapture &) = delete;
    CerrCapture &operator=(const CerrCapture &) = delete;
    std::string text() const { return m_buffer.str(); }

private:
    std::ostringstream m_buffer;
    std::streambuf *m_previous;
};

/// `call` throws exactly `Exception` with exactly `message`, and writes nothing to stderr.
template <class Exception>
void expect_failure(const std::function<void()> &call, const std::string &message)
{
    testing::internal::CaptureStderr();
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception &e) {
        EXPECT_EQ(typeid(e), typeid(Exception)) << "thrown: " << typeid(e).name() << " " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

/// A normalised state of 2^qubits amplitudes with Gaussian real and imaginary parts.
/// The message of the std::runtime_error that `call` throws; empty when it throws none.
inline std::string runtime_error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

inline std::vector<std::complex<double>> random_amplitudes(std::uint64_t qubits, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    std::vector<std::complex<double>> v(std::uint64_t{1} << qubits);
    double total = 0;
    for (auto &a : v) {
        a = {gauss(rng), gauss(rng)};
        total += std::norm(a);
    }
    for (auto &a : v)
        a /= std::sqrt(total);
    return v;
}

} // namespace TestSupport
