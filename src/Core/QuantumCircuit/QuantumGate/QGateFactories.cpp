/*
 * Builds named gates after checking that no qubit is both a target and a control, and turns a 2 x
 * 2 matrix into U4 or U3 angles. Both converters read the angles from the arguments and magnitudes
 * of the entries, and pass the result through implement, so the usual shape and parameter checks
 * still apply.
 */
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

QGate QGateImplementation::implement(int type, Qubits targets, Qubits controls,
                                     std::vector<double> parameters) const
{
    // Any std::exception from the overlap check or from the QGate constructor is logged and
    // rethrown with its message.
    try {
        for (qsize_t t : targets)
            if (std::find(controls.begin(), controls.end(), t) != controls.end())
                throw std::runtime_error("You have set same control and target qubit " + std::to_string(t));
        return QGate(type, std::move(targets), std::move(controls), std::move(parameters));
    } catch (const std::exception &e) {
        throw_logged({"include/Core/QuantumCircuit/QuantumGate/QGate", 222,
                      "Hexlume::QGateImplementation::implement"},
                     e.what());
    }
}

namespace {
// An entry that is exactly zero (of either sign) has the argument 0.
double arg(qcomplex_t z) { return z == qcomplex_t(0, 0) ? 0.0 : std::atan2(z.imag(), z.real()); }
// hypot avoids the overflow and underflow of squaring the parts.
double magnitude(qcomplex_t z) { return std::hypot(z.real(), z.imag()); }
} // namespace

// No unitarity or singularity check is made. Worked example for X = [[0,1],[1,0]]: det = -1, so
// alpha = pi/2, beta = 0 + 0 - pi = -pi, gamma = 2 atan2(1, 0) = pi and delta = 0.
QGate u4_gate_from_matrix(qsize_t q, const QMatrix2cd &u)
{
    qcomplex_t det = u(0, 0) * u(1, 1) - u(0, 1) * u(1, 0);
    double alpha = arg(det) / 2;
    double beta = arg(u(1, 0)) + arg(u(1, 1)) - arg(det);
    double gamma = 2 * std::atan2(magnitude(u(1, 0)), magnitude(u(0, 0)));
    double delta = arg(u(1, 1)) - arg(u(1, 0));
    return gate_implementation.implement(U4_GATE, {q}, {}, {alpha, beta, gamma, delta});
}

QGate u3_gate_from_matrix(qsize_t q, const QMatrix2cd &u)
{
    qcomplex_t det = u(0, 0) * u(1, 1) - u(1, 0) * u(0, 1);
    // The matrix is scaled by det^(-1/2) so that v has determinant 1 before the angles are read.
    double det_size = magnitude(det);
    // det^(-1/2) has no value for a singular matrix: refuse rather than return NaN angles.
    if (!(det_size > std::numeric_limits<double>::min()) || !std::isfinite(det_size))
        throw std::runtime_error("u3_gate_from_matrix: the matrix is singular.");
    qcomplex_t s;
    // A non-negative real determinant takes the real square root directly; for det = 4, s = 0.5.
    // Otherwise, for X: det = -1, s = -i, v = -i X, so theta = pi, phi = -pi/2 and lambda = pi/2.
    if (det.imag() == 0 && det.real() >= 0)
        s = 1 / std::sqrt(det.real());
    else
        s = std::polar(1 / std::sqrt(det_size), -arg(det) / 2);
    QMatrix2cd v = s * u;
    double theta = 2 * std::atan2(magnitude(v(1, 0)), magnitude(v(0, 0)));
    double phi = arg(v(1, 0)) + arg(v(1, 1));
    double lambda = arg(v(1, 1)) - arg(v(1, 0));
    return gate_implementation.implement(U3_GATE, {q}, {}, {theta, phi, lambda});
}

} // namespace Hexlume
