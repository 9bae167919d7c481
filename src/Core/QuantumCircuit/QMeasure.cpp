/*
 * Builds a measurement of one qubit into a classical bit, tagged with kind MEASURE.
 */
#include "Core/QuantumCircuit/QMeasure.h"

namespace Hexlume {

QMeasure::QMeasure(qsize_t qubit, ClassicalBit cbit) : m_qubit(qubit), m_cbit(cbit)
{
    m_kind = MEASURE;
}

} // namespace Hexlume
