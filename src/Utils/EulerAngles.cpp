#include "Utils/EulerAngles.h"

#include <cmath>

namespace Hexlume {

namespace {
double arg(qcomplex_t z) { return std::atan2(z.imag(), z.real()); }
double magnitude(qcomplex_t z) { return std::hypot(z.real(), z.imag()); }
} // namespace

EulerAngles zyz_angles(const QMatrix2cd &u)
{
    const qcomplex_t det = u(0, 0) * u(1, 1) - u(0, 1) * u(1, 0);
    EulerAngles angles;
    angles.theta = 2 * std::atan2(magnitude(u(1, 0)), magnitude(u(0, 0)));
    angles.phi = arg(u(1, 1)) + arg(u(1, 0)) - arg(det);
    angles.lambda = arg(u(1, 1)) - arg(u(1, 0));
    angles.phase = arg(det) / 2;
    return angles;
}

EulerAngles conjugated_zyz_angles(const QMatrix2cd &u)
{
    // H U H written out as half sums, so no rounding of 1/sqrt(2) enters.
    QMatrix2cd w;
    w(0, 0) = (u(0, 0) + u(0, 1) + u(1, 0) + u(1, 1)) / 2.0;
    w(0, 1) = (u(0, 0) - u(0, 1) + u(1, 0) - u(1, 1)) / 2.0;
    w(1, 0) = (u(0, 0) + u(0, 1) - u(1, 0) - u(1, 1)) / 2.0;
    w(1, 1) = (u(0, 0) - u(0, 1) - u(1, 0) + u(1, 1)) / 2.0;
    const EulerAngles zyz = zyz_angles(w);
    // Not a full wrap: fmod keeps the dividend's sign. The phase term below keeps
    // the product exact whatever range the angles land in.
    const double phi = std::fmod(zyz.phi + M_PI + M_PI, 2 * M_PI) - M_PI;
    const double lambda = std::fmod(zyz.lambda + M_PI + M_PI, 2 * M_PI) - M_PI;
    EulerAngles angles;
    angles.theta = zyz.theta;
    angles.phi = phi;
    angles.lambda = lambda;
    angles.phase = zyz.phase + (phi + lambda - zyz.phi - zyz.lambda) / 2;
    return angles;
}

} // namespace Hexlume
