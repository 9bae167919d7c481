#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Hexlume {

/// What a run leaves behind: the shot count, the final state of the last walk,
/// the classical bits of the current shot and the counts per bit string.
///
/// A bit string has one character per written classical bit, the highest bit
/// first: a run measuring into bits 0 and 2 gives keys "b2 b0" of two characters.
class QResult {
public:
    QResult();

    /// Shots recorded since the last `clear`.
    std::uint64_t shots = 0;
    /// 0 .. n-1 for the program's n qubits.
    std::vector<std::uint64_t> qubits;
    /// Final state of the last walk (2^n amplitudes).
    std::vector<std::complex<double>> state;
    /// Classical bits written in the current shot (kept between the shots of a run).
    std::map<std::uint64_t, bool> cbit_values;
    /// Shots per bit string.
    std::unordered_map<std::string, std::uint64_t> counts;

    /// Forgets the shots, classical bits and counts; `qubits` and `state` stay.
    void clear();
    void set_state(std::vector<std::complex<double>> amplitudes);
    void set_cbit(std::uint64_t cbit, bool value);
    /// Counts the current classical bits as one shot.
    void record_shot() { record_shots(1); }
    /// Counts the current classical bits as `times` identical shots. A new bit
    /// string passes the memory check as the counts grow (check_entry_growth);
    /// a refusal clears the result, so no partial counts remain.
    void record_shots(std::uint64_t times);

    /// With recorded counts: the shot frequencies of all 2^len bit strings
    /// (`qubits_list` ignored). Otherwise the marginal probabilities of
    /// `qubits_list` from `state`, see `get_state_prob_list`.
    ///
    /// A key that is not a binary number of at most 64 significant bits is
    /// refused like std::stoull does: std::invalid_argument "invalid stoull
    /// argument" (the empty key of shots without measurements, too) or
    /// std::out_of_range "stoull argument out of range".
    std::vector<double> get_prob_list(const std::vector<std::uint64_t> &qubits_list) const;
    /// Marginal probabilities from `state`: entry o sums |amplitude i|^2 over
    /// every i whose bit qubits_list[j] equals bit j of o. An empty list stands
    /// for every qubit of the state. A qubit beyond the state logs and throws
    /// "qubits_list arg error.".
    std::vector<double> get_state_prob_list(const std::vector<std::uint64_t> &qubits_list) const;
};

/// `width` characters '0'/'1', bit 0 of `value` rightmost; bits beyond 63 read 0.
std::string to_binary_string(std::uint64_t value, std::uint64_t width);

/// Records `shots` shots drawn from the probabilities of `result.state`:
/// classical bit measure_cbits[j] of a shot takes the value of qubit
/// measure_qubits[j]. Nothing happens without measured qubits. Every shot is
/// recorded, also when the probabilities sum to slightly less than 1 (the draws
/// above their sum go to the last outcome of non-zero probability), and no
/// outcome of probability zero is ever recorded.
void sample_from_state(QResult &result, const std::vector<std::uint64_t> &measure_qubits,
                       const std::vector<std::uint64_t> &measure_cbits, std::uint64_t shots);

/// The draws of sample_from_state without the recording: `shots` draws from
/// random_engine() against the probabilities of measure_qubits in
/// `result.state`, then record(outcome, times) for every outcome taken, in
/// ascending order (bit j of an outcome is the value of measure_qubits[j]),
/// once each with all its shots. The draws are held a bounded batch at a time,
/// so any shot count runs in memory that does not grow with it; a list of
/// counts per outcome, when one is kept, passes the memory check first, and a
/// tally of the outcomes taken passes it as it grows.
void sample_outcomes(const QResult &result, const std::vector<std::uint64_t> &measure_qubits, std::uint64_t shots,
                     const std::function<void(std::uint64_t, std::uint64_t)> &record);

} // namespace Hexlume
