#pragma once

// A state vector split over the graphics cards that the "GPU_USED" registry lets
// this process use: contiguous slices in global index order, one per card, each
// card holding a table of every slice so that its kernels reach any amplitude.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceBuffer.h"
#include "Core/QuantumMachine/GPU/DeviceRecords.h"
#include "Core/QuantumMachine/GPU/DeviceRuntime.h"

class BaseGateFun;
class MeasureFun;
class NormlizeFun;
class CORACLEFun;

/// One card seen by the scan of an allocation.
struct DeviceInfo {
    int id;
    std::uint64_t free;
    std::uint64_t total;
};

/// The part of the state on one card, with the card's stream and buffers.
struct DeviceContext {
    int id = 0;
    std::uint64_t count = 0;   ///< amplitudes in this card's slice
    std::uint64_t offset = 0;  ///< global index of the slice's first amplitude
    QCuda::DeviceStream stream = nullptr;
    QCuda::DeviceBuffer<QCuda::device_complex> slice;
    QCuda::DeviceBuffer<QCuda::device_complex> matrix_buffer;
    QCuda::DeviceBuffer<std::uint64_t> qubit_buffer;
    QCuda::DeviceBuffer<QCuda::device_data_ptr> slice_table;
    /// The card's functor of each gate type, and those of measurement and of
    /// controlled gates on any number of targets.
    std::map<int, std::shared_ptr<BaseGateFun>> functors;
    std::shared_ptr<MeasureFun> measure_fun;
    std::shared_ptr<NormlizeFun> normalize_fun;
    std::shared_ptr<CORACLEFun> controlled_oracle_fun;

    explicit DeviceContext(QCuda::DeviceRuntime &runtime)
        : slice(runtime), matrix_buffer(runtime), qubit_buffer(runtime), slice_table(runtime)
    {
    }
};

class DeviceQPU {
public:
    using Amplitudes = std::vector<std::complex<double>>;
    using QubitList = std::vector<std::uint64_t>;

    /// Asks the runtime for the number of cards; "no device" and "no driver"
    /// count as none, any other failure throws the runtime's text.
    DeviceQPU();
    /// Frees the card memory, disables peer access and gives the cards back.
    virtual ~DeviceQPU();
    DeviceQPU(const DeviceQPU &) = delete;
    DeviceQPU &operator=(const DeviceQPU &) = delete;

    /// Takes cards and creates the slices for `amplitudes` amplitudes; false when
    /// the free cards that reach one another cannot hold them (nothing is taken).
    /// Throws "can't find gpu." on a machine without a card.
    bool allocate_state(std::uint64_t amplitudes);
    /// |0...0> on `qubits` qubits (an empty `state`), or the given state of
    /// 2^n amplitudes, reusing the allocation when the qubit count is unchanged.
    /// Throws "memory out of range" when the cards cannot hold it. Until a call
    /// succeeds, every operation on the state throws std::runtime_error.
    bool init_state(std::uint64_t qubits, const Amplitudes &state);
    /// Zeroes every slice.
    void clear_state();
    /// Destroys every context; the cards stay taken.
    void free_device_data();
    /// The whole state, in amplitude order.
    void copy_state_to_host(Amplitudes &state);
    /// Peer access both ways between every two cards holding slices.
    void enable_peer_access();
    void disable_peer_access();

    /// A matrix on the last `target_count` listed qubits, the others being
    /// controls; returns the number of cards. Throws "gate type" for a type the
    /// cards have no functor for.
    int apply_gate(int gate_type, const Amplitudes &matrix, const QubitList &qubits, std::size_t target_count,
                   bool dagger);
    /// A k-qubit matrix on `targets` where every control is 1.
    int apply_controlled_oracle(int gate_type, const Amplitudes &matrix, const QubitList &targets,
                                const QubitList &controls, bool dagger);
    /// One card's launch of `functor`; `card` is the context's position.
    void launch_gate_kernel(const std::shared_ptr<BaseGateFun> &functor, int gate_type, const Amplitudes &matrix,
                            const QubitList &qubits, std::size_t target_count, bool dagger, std::uint64_t tasks,
                            std::size_t card);
    void launch_controlled_oracle(const std::shared_ptr<CORACLEFun> &functor, int gate_type,
                                  const Amplitudes &matrix, const QubitList &targets, const QubitList &controls,
                                  bool dagger, std::uint64_t tasks, std::size_t card);
    /// Draws the outcome of measuring `qubit`, collapses and renormalises.
    int measure_qubit(std::uint64_t qubit);

    /// The cards this object holds in the registry, in the order taken.
    const std::vector<int> &held_devices() const { return m_held_devices; }
    /// The registry slot of each card: its place among the machine's cards by
    /// PCI bus id, the same in every process whatever cards each one sees.
    const std::vector<int> &slot_of_card() const { return m_slot_of_card; }

    std::uint64_t qubits_num = 0;
    const std::uint64_t qubit_buffer_size = 64;
    const std::uint64_t matrix_buffer_size = 1024;
    bool functors_ready = false;
    int device_count = 0;
    /// Memory left free on every card for the runtime and the kernels.
    std::uint64_t memory_reserve = 314572800;
    std::vector<std::unique_ptr<DeviceContext>> contexts;
    std::vector<DeviceInfo> devices;

private:
    void number_cards();
    // Positions in `devices` of the cards to split `amplitudes` over, in index
    // order; empty when no set of mutually reachable cards holds them.
    std::vector<std::size_t> choose_cards(std::uint64_t amplitudes);
    bool reach_each_other(int a, int b);
    void build_slice_tables();
    // Builds the gate functors of every card; true once they exist.
    bool init_gate_functors();
    void require_card() const;
    // "can't find gpu." without a card; else refuses `operation` unless the last
    // init_state succeeded and nothing has freed its slices since.
    void require_state(const char *operation) const;
    // Zeroes every slice, ready or not.
    void zero_slices();

    QCuda::DeviceRuntime &m_runtime;
    std::vector<int> m_held_devices;
    std::vector<int> m_held_slots;
    std::vector<int> m_slot_of_card;
    int m_machine_cards = 0;
    std::vector<std::pair<int, int>> m_peer_pairs;
    bool m_attached = false;
    bool m_state_ready = false;
};
