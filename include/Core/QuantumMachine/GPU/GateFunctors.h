#pragma once

// The host side of the gate functors: one object per gate type and card, which
// loads targets and matrix onto its card and launches its device record
// (GateRecords.h) by value.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/QuantumMachine/GPU/DeviceRuntime.h"
#include "Core/QuantumMachine/GPU/GateRecords.h"

struct DeviceContext;

class BaseGateFun {
public:
    using Amplitudes = std::vector<std::complex<double>>;
    using QubitList = std::vector<std::uint64_t>;

    explicit BaseGateFun(QCuda::DeviceRuntime &runtime) : m_runtime(&runtime) {}
    virtual ~BaseGateFun() = default;

    /// Stores `dagger` and loads the (dagger-edited) matrix into the card's matrix buffer.
    virtual void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream);
    /// The controlled k-qubit rule; nothing for the other functors.
    virtual void set_controls(const QubitList &targets, const QubitList &qubits, QCuda::DeviceStream stream);
    /// Targets (the last entries of `qubits`) and control mask (the entries before).
    virtual void set_qubits(const QubitList &qubits, std::size_t target_count, QCuda::DeviceStream stream);

    /// The state on one card: the functor reads the card's slice directly.
    void bind_buffers(DeviceContext &context);
    /// The state on several cards: the functor reads through the slice table.
    void bind_buffers_multi(DeviceContext &context);

    /// The fields as the last set_* calls left them, with the bound buffers.
    QCuda::GateRecord record() const;
    /// Launches the kernel of device record R with this functor's fields.
    template <class R>
    QCuda::DeviceStatus launch_as(const QCuda::LaunchShape &shape, QCuda::DeviceStream stream, std::uint64_t tasks,
                                  std::uint64_t first, std::uint64_t count) const
    {
        R device_record{};
        static_cast<QCuda::GateRecord &>(device_record) = record();
        return m_runtime->launch(shape, stream, device_record, tasks, first, count);
    }

    std::uint64_t control_mask = 0;
    std::uint64_t target_mask = 0;
    std::uint64_t second_target_mask = 0;
    bool dagger = false;
    std::uint64_t qubit_count = 0;

protected:
    /// One-, two- and k-qubit rules of set_qubits.
    void one_qubit_rule(const QubitList &qubits, std::size_t k, QCuda::DeviceStream stream);
    void two_qubit_rule(const QubitList &qubits, std::size_t k, QCuda::DeviceStream stream);
    void k_qubit_rule(const QubitList &targets, QCuda::DeviceStream stream);
    /// Copies `m_matrix` to the card, growing its buffer when needed.
    void copy_matrix(QCuda::DeviceStream stream);
    /// Copies `m_qubits` to the card's qubit buffer.
    void copy_qubits(QCuda::DeviceStream stream);

    /// Rows of the square matrix the functor reads: 2 for one target, 4 for two,
    /// 2^k for k.
    virtual std::uint64_t matrix_dimension() const { return 2; }
    /// Stores the dagger flag and keeps the host matrix, refusing a wrong size.
    void keep_matrix(const Amplitudes &matrix, bool dagger_flag);

    QCuda::DeviceRuntime *m_runtime;
    DeviceContext *m_context = nullptr;
    bool m_multi = false;
    // Host sources of the queued copies: they stay alive until the stream is waited for.
    Amplitudes m_matrix;
    QubitList m_qubits;
};

class SingleGateFun : public BaseGateFun {
public:
    using BaseGateFun::BaseGateFun;
};

/// Gates whose arithmetic needs no matrix: the dagger is all they keep.
#define HEXLUME_FIXED_SINGLE_FUN(Name)                                                                             \
    class Name : public SingleGateFun {                                                                            \
    public:                                                                                                        \
        using SingleGateFun::SingleGateFun;                                                                        \
        void set_matrix(const Amplitudes &, bool dagger_flag, QCuda::DeviceStream) override { dagger = dagger_flag; } \
    };
HEXLUME_FIXED_SINGLE_FUN(XFun)
HEXLUME_FIXED_SINGLE_FUN(YFun)
HEXLUME_FIXED_SINGLE_FUN(ZFun)
HEXLUME_FIXED_SINGLE_FUN(SFun)
HEXLUME_FIXED_SINGLE_FUN(HFun)
#undef HEXLUME_FIXED_SINGLE_FUN

class RZFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

class U1Fun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

class PFun : public U1Fun {
public:
    using U1Fun::U1Fun;
};

class MeasureFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    /// Sum over `tasks` tasks of |amplitude of `outcome`|^2: the probability of that outcome.
    double measure_probability(std::uint64_t tasks, int outcome, QCuda::DeviceStream stream) const;
};

class NormlizeFun : public SingleGateFun {
public:
    using SingleGateFun::SingleGateFun;
    void set(double factor_value, int outcome_value)
    {
        factor = factor_value;
        outcome = static_cast<std::uint8_t>(outcome_value);
    }
    /// Collapses onto `outcome` and scales the kept half by `factor`.
    void normalize_state(std::uint64_t tasks, QCuda::DeviceStream stream) const;

    double factor = 0.0;
    std::uint8_t outcome = 0;
};

class DoubleGateFun : public BaseGateFun {
public:
    using BaseGateFun::BaseGateFun;

protected:
    std::uint64_t matrix_dimension() const override { return 4; }

public:
    void set_qubits(const QubitList &qubits, std::size_t target_count, QCuda::DeviceStream stream) override
    {
        two_qubit_rule(qubits, target_count, stream);
    }
};

#define HEXLUME_FIXED_DOUBLE_FUN(Name)                                                                             \
    class Name : public DoubleGateFun {                                                                            \
    public:                                                                                                        \
        using DoubleGateFun::DoubleGateFun;                                                                        \
        void set_matrix(const Amplitudes &, bool dagger_flag, QCuda::DeviceStream) override { dagger = dagger_flag; } \
    };
HEXLUME_FIXED_DOUBLE_FUN(CNOTFun)
HEXLUME_FIXED_DOUBLE_FUN(CZFun)
HEXLUME_FIXED_DOUBLE_FUN(SWAPFun)
#undef HEXLUME_FIXED_DOUBLE_FUN

class CPFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

class CRFun : public CPFun {
public:
    using CPFun::CPFun;
};

class CUFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

class ISWAPFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

class ISWAPThetaFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
};

/// A general matrix on k targets, bit j of its index on the j-th listed target.
class ORACLEFun : public DoubleGateFun {
public:
    using DoubleGateFun::DoubleGateFun;
    void set_matrix(const Amplitudes &matrix, bool dagger, QCuda::DeviceStream stream) override;
    /// The first `target_count` listed qubits become the targets; the masks stay.
    void set_qubits(const QubitList &qubits, std::size_t target_count, QCuda::DeviceStream stream) override;

protected:
    std::uint64_t matrix_dimension() const override { return std::uint64_t{1} << qubit_count; }
};

/// ORACLEFun under controls: the targets go to the qubit buffer, the control
/// mask covers every other entry of the full list.
class CORACLEFun : public ORACLEFun {
public:
    using ORACLEFun::ORACLEFun;
    void set_controls(const QubitList &targets, const QubitList &qubits, QCuda::DeviceStream stream) override;
    void set_qubits(const QubitList &, std::size_t, QCuda::DeviceStream) override {}
};
