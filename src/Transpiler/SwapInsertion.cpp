/*
 * Routes a gate list onto a chip by inserting SWAPs until every two-qubit gate acts on coupled
 * physical qubits. A SwapRouter keeps a front of gates that both of their qubits have reached.
 * Each step emits the front gates whose qubits are coupled and advances those qubits' dependency
 * lists. When none can run, it scores the SWAPs on edges touching front qubits and applies the
 * best, breaking ties at random. After too many SWAPs with no gate run, a release valve joins each
 * front gate's qubits along a shortest path, and a dry run moves the placement the same way
 * without emitting gates.
 */
#include "Transpiler/SwapInsertion.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <stdexcept>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace Hexlume {

namespace {

constexpr int kUnreachable = TopologyGraph::kUnreachable;
/// The look-ahead stops after the first full pass that reaches this many gates.
constexpr int kExtendedSetSize = 20;
// Scores closer than this to the best count as tied, and one tied SWAP is drawn at random.
constexpr double kTieTolerance = 1e-15;
/// SWAPs between two resets of the decay.
constexpr int kDecayResetInterval = 5;

// An installed seed function feeds every SwapRouter's generator, so layouts and tie-breaks repeat;
// with none set, each router draws from std::random_device.
std::function<std::uint32_t()> &seed_override()
{
    // Never destroyed: a call still running at exit goes on reading it.
    static std::function<std::uint32_t()> &seed = *new std::function<std::uint32_t()>;
    return seed;
}

std::uint32_t draw_seed()
{
    if (const auto &seed = seed_override())
        return seed();
    std::random_device device;
    return device();
}

// A front gate: gate indexes the gate list, and qubit and partner are its logical qubits, qubit
// being the one whose arrival completed it.
struct FrontEntry {
    int partner;
    int qubit;
    int gate;
};

// A SWAP on chip edge (a, b) and its score; the lowest score wins.
struct Candidate {
    int a;
    int b;
    double score;
};

std::size_t at(int index) { return static_cast<std::size_t>(index); }

/// Before-minus-after distance terms of swapping a and b for the front gates on them.
std::pair<std::int64_t, std::int64_t> front_distances(int a, int b, const std::vector<std::vector<int>> &dist,
                                                      const std::vector<int> &partner)
{
    std::int64_t before = 0;
    std::int64_t after = 0;
    // partner maps a position to the position of its front gate's other qubit, -1 if none.
    // Swapping moves a's occupant to b, so with dist[a][pa]=3 and dist[b][pa]=2 the pair gives
    // before 3 and after 2.
    const int pa = partner[at(a)];
    const int pb = partner[at(b)];
    if (pa != -1) {
        before += dist[at(a)][at(pa)];
        after += dist[at(b)][at(pa)];
    }
    if (pb != -1) {
        before += dist[at(b)][at(pb)];
        after += dist[at(a)][at(pb)];
    }
    return {before, after};
}

} // namespace

ScopedRoutingSeed::ScopedRoutingSeed(std::function<std::uint32_t()> seed)
    : m_previous(std::exchange(seed_override(), std::move(seed)))
{
}

ScopedRoutingSeed::~ScopedRoutingSeed() { seed_override() = std::move(m_previous); }

// Lists each qubit's two-qubit gates in order as (gate, other qubit). Example: (0,1,g0) and
// (1,2,g3) give qubit 0 [(g0,1)], qubit 1 [(g0,0),(g3,2)] and qubit 2 [(g3,1)].
DependencyLists build_gate_dependencies(const TwoQubitGateList &two_qubit_gates)
{
    DependencyLists lists;
    for (const auto &entry : two_qubit_gates) {
        const qsize_t q0 = entry[0];
        const qsize_t q1 = entry[1];
        const auto g = static_cast<int>(entry[2]);
        if (lists.size() < std::max(q0, q1) + 1)
            lists.resize(std::max(q0, q1) + 1);
        lists[q0].emplace_back(g, static_cast<int>(q1));
        lists[q1].emplace_back(g, static_cast<int>(q0));
    }
    return lists;
}

// Gives each two-qubit gate the single-qubit gates on its qubits since that qubit's previous
// two-qubit gate, so they can be emitted just before it. Example: [[0],[0,1],[1],[0],[1,2]] gives
// gate 1 [0] and gate 4 [2]. Gate 3 follows the last two-qubit gate on qubit 0 and is emitted only
// at the end of the run.
std::vector<std::vector<qsize_t>> collect_pending_single_qubit_gates(
    const std::vector<std::vector<qsize_t>> &gate_qubits)
{
    std::vector<std::vector<qsize_t>> pending(gate_qubits.size());
    std::unordered_map<qsize_t, std::vector<qsize_t>> waiting;
    for (std::size_t i = 0; i < gate_qubits.size(); ++i) {
        const auto &qubits = gate_qubits[i];
        if (qubits.size() == 2) {
            for (qsize_t q : qubits) {
                auto found = waiting.find(q);
                if (found == waiting.end())
                    continue;
                pending[i].insert(pending[i].end(), found->second.begin(), found->second.end());
                waiting.erase(found);
            }
        } else if (qubits.size() == 1) {
            waiting[qubits[0]].push_back(i);
        }
    }
    return pending;
}

// Starting from each logical qubit whose position has a front partner, takes the next unread entry
// of that qubit's dependency list, one per qubit per pass. It records both positions in extended
// and sums their distances, reading through cursors so the lists stay unchanged. It returns half
// the sum, truncated, and the entry count.
std::pair<int, int> build_extended_set(const DependencyLists &dependencies, const std::vector<int> &l2p,
                                       const std::vector<int> &partner, const std::vector<std::vector<int>> &distances,
                                       std::vector<std::vector<int>> &extended, const std::vector<int> &logical_qubits)
{
    std::vector<std::size_t> cursor(dependencies.size(), 0);
    std::vector<int> active;
    for (int q : logical_qubits) {
        if (dependencies[at(q)].empty() || at(q) >= l2p.size() || l2p[at(q)] < 0)
            continue;
        if (partner[at(l2p[at(q)])] != -1)
            active.push_back(q);
    }

    int count = 0;
    std::int64_t sum = 0;
    bool added = true;
    // The limit is checked only between passes, so the count can pass 20 by up to one pass's worth
    // of qubits.
    while (added && count < kExtendedSetSize) {
        added = false;
        for (int q : active) {
            const auto &list = dependencies[at(q)];
            if (cursor[at(q)] >= list.size())
                continue;
            const auto [gate, other] = list[cursor[at(q)]++];
            (void)gate;
            const int u = l2p[at(other)];
            const int v = l2p[at(q)];
            extended[at(u)].push_back(v);
            extended[at(v)].push_back(u);
            sum += distances[at(u)][at(v)];
            ++count;
            added = true;
        }
    }
    return {static_cast<int>(static_cast<double>(sum) * 0.5), count};
}

// Average front distance after the SWAP plus 0.1 times the average look-ahead distance after it.
// Example: a front sum of 5 over 2 gates, with the SWAP taking 1 off, gives 2. A half sum of 4
// over 3 entries, before 6 and after 5, gives 1, so the score is 2.1.
double swap_score(int a, int b, std::size_t front_size, int extended_count, std::int64_t front_distance_sum,
                  int extended_half_sum, const std::vector<std::vector<int>> &distances,
                  const std::vector<int> &partner, const std::vector<std::vector<int>> &extended)
{
    const auto [front_before, front_after] = front_distances(a, b, distances, partner);
    double front = static_cast<double>(front_distance_sum + front_after - front_before);
    if (front_size > 0)
        front /= static_cast<double>(front_size);

    std::int64_t before = 0;
    std::int64_t after = 0;
    if (at(a) < extended.size()) {
        for (int x : extended[at(a)]) {
            after += distances[at(b)][at(x)];
            before += distances[at(a)][at(x)];
        }
    }
    if (at(b) < extended.size()) {
        for (int x : extended[at(b)]) {
            after += distances[at(a)][at(x)];
            before += distances[at(b)][at(x)];
        }
    }
    double ahead = static_cast<double>(extended_half_sum + after - before);
    if (extended_count > 0)
        ahead /= extended_count;
    return front + 0.1 * ahead;
}

// Dijkstra with unit steps over pairs at distance 1. Returns the positions from source to target
// inclusive, or an empty list when either is out of range or unreachable; source equal to target
// gives one element.
std::vector<int> shortest_path(const std::vector<std::vector<int>> &distances, int source, int target)
{
    const std::size_t n = distances.size();
    if (at(source) >= n || at(target) >= n)
        return {};
    std::vector<int> d(n, kUnreachable);
    std::vector<int> previous(n, -1);
    using Item = std::pair<int, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    d[at(source)] = 0;
    heap.emplace(0, source);
    while (!heap.empty()) {
        const auto [du, u] = heap.top();
        heap.pop();
        if (d[at(u)] < du)
            continue;
        for (std::size_t v = 0; v < n; ++v) {
            if (distances[at(u)][v] == 1 && d[at(u)] + 1 < d[v]) {
                d[v] = d[at(u)] + 1;
                previous[v] = u;
                heap.emplace(d[v], static_cast<int>(v));
            }
        }
    }
    if (d[at(target)] == kUnreachable)
        return {};
    std::vector<int> path;
    for (int v = target; v != -1; v = previous[at(v)])
        path.push_back(v);
    std::reverse(path.begin(), path.end());
    return path;
}

void reset_decay(std::vector<double> &decay) { std::fill(decay.begin(), decay.end(), 1.0); }

// The decay and lookahead heuristics raise a weight by 0.001 per SWAP; any other name lowers it by
// 0.001.
double decay_step(const std::string &heuristic)
{
    return heuristic == "decay" || heuristic == "lookahead" ? 0.001 : -0.001;
}

// Bumps both qubits until five SWAPs have passed since the last reset, and the next SWAP resets
// every weight to 1 instead. The count restarts at 1 after a reset, so the first cycle bumps five
// times and later cycles four.
void update_decay(std::vector<double> &decay, int a, int b, double step, int &swaps_since_reset)
{
    if (swaps_since_reset < kDecayResetInterval) {
        decay[at(a)] += step;
        decay[at(b)] += step;
    } else {
        swaps_since_reset = 0;
        reset_decay(decay);
    }
    ++swaps_since_reset;
}

QGate make_swap_gate(int a, int b)
{
    return gate_implementation.implement(SWAP_GATE, {static_cast<qsize_t>(a), static_cast<qsize_t>(b)}, {}, {});
}

// Maps each target and control through table, leaving qubits past its end unchanged. It rebuilds
// the gate from its type and parameters, or from the matrix for an oracle, keeping controls and
// dagger.
QGate relabel_gate(const QGate &gate, const std::vector<int> &table)
{
    auto relabel = [&table](Qubits qubits) {
        for (qsize_t &q : qubits) {
            if (q >= table.size())
                continue;
            // A negative entry would turn into a qubit number far past any state.
            if (table[q] < 0)
                throw std::runtime_error(fmt::format("relabel_gate: qubit {} has no physical qubit.", q));
            q = static_cast<qsize_t>(table[q]);
        }
        return qubits;
    };
    Qubits targets = relabel(gate.target_ref());
    Qubits controls = relabel(gate.control_ref());
    QGate copy = gate.gate_type() == ORACLE_GATE
                     ? QGate(gate.oracle_matrix(), std::move(targets))
                     : QGate(gate.gate_type(), std::move(targets), gate.parameter_ref());
    if (!controls.empty())
        copy.set_control(controls);
    copy.set_dagger(gate.is_dagger());
    return copy;
}

namespace {

/// The working state of one routing run.
class SwapRouter {
public:
    SwapRouter(const std::vector<QGate> &gates, const std::vector<std::vector<qsize_t>> &gate_qubits,
               const std::vector<qsize_t> &circuit_qubits, const std::vector<qsize_t> &spare_qubits,
               DependencyLists &dependencies, std::set<qsize_t> &single_qubit_gates, const TopologyGraph &topology,
               const std::string &heuristic, bool dry_run)
        : m_gates(gates), m_gate_qubits(gate_qubits), m_circuit_qubits(circuit_qubits), m_spare(spare_qubits),
          m_dependencies(dependencies), m_single(single_qubit_gates), m_dist(topology.distances),
          m_adjacency(topology.adjacency), m_dry_run(dry_run),
          m_rng(draw_seed())
    {
        m_look_ahead = heuristic == "decay" || heuristic == "lookahead";
        m_decay_weighted = heuristic == "decay";
        m_delta = decay_step(heuristic);
        // Tables indexed by position are sized from the last entry of topology.qubits plus one.
        m_slots = topology.qubits.empty() ? 0 : static_cast<std::size_t>(*topology.qubits.rbegin()) + 1;
    }

    DAGQCircuit run(const TopologyGraph &topology, QubitMapping &mapping, const std::atomic<bool> &stop)
    {
        place(topology, mapping);
        DAGQCircuit out;
        if (!m_dry_run)
            m_pending = collect_pending_single_qubit_gates(m_gate_qubits);
        m_decay.assign(m_slots, 1.0);
        m_arrival.assign(m_gates.size(), 0);
        m_front.reserve(4 * (m_slots / 2));
        // Seeds the front by advancing each qubit that has gates once. Example: if gate 0 is first
        // on qubits 0 and 1, advance(0) counts 1, then advance(1) counts 2 and adds {partner 0,
        // qubit 1, gate 0}.
        for (std::size_t q = 0; q < m_dependencies.size(); ++q)
            if (!m_dependencies[q].empty())
                advance(static_cast<int>(q));
        m_partner.assign(m_slots, -1);
        const int largest_circuit_qubit =
            m_circuit_qubits.empty() ? 0 : static_cast<int>(*std::max_element(m_circuit_qubits.begin(),
                                                                               m_circuit_qubits.end()));
        m_extended.resize(at(std::max(largest_circuit_qubit, static_cast<int>(m_adjacency.size())) + 1));
        for (std::size_t q = 0; q < m_dependencies.size(); ++q)
            m_logical_list.push_back(static_cast<int>(q));

        std::vector<FrontEntry> executed;
        std::vector<FrontEntry> remaining;
        while (!m_front.empty()) {
            // A raised stop flag returns what was emitted so far and leaves mapping as place()
            // completed it.
            if (stop.load())
                return out;
            executed.clear();
            remaining.clear();
            for (const FrontEntry &entry : m_front) {
                // A front gate runs once its qubits sit on coupled positions. In a real run its
                // waiting single-qubit gates go out first, each relabelled with the current
                // placement.
                if (m_dist[at(m_l2p[at(entry.qubit)])][at(m_l2p[at(entry.partner)])] != 1) {
                    remaining.push_back(entry);
                    continue;
                }
                // Any gate that runs restarts the count of fruitless SWAPs.
                m_recorded.clear();
                executed.push_back(entry);
                if (!m_dry_run) {
                    for (qsize_t p : m_pending[at(entry.gate)]) {
                        out.append_gate(relabel_gate(m_gates[p], m_l2p));
                        m_single.erase(p);
                    }
                    out.append_gate(relabel_gate(m_gates[at(entry.gate)], m_l2p));
                }
            }
            // Executed gates leave the front and both their qubits move on, which may add front
            // gates; a SWAP is inserted only when nothing could run.
            if (!executed.empty()) {
                m_front.swap(remaining);
                for (const FrontEntry &entry : executed)
                    for (int touched : {entry.qubit, entry.partner})
                        if (at(touched) < m_dependencies.size() && !m_dependencies[at(touched)].empty())
                            advance(touched);
                continue;
            }
            insert_swap(out);
        }

        // Single-qubit gates not emitted before a two-qubit gate come last, in index order, at the
        // final positions.
        if (!m_dry_run)
            for (qsize_t index : m_single)
                out.append_gate(relabel_gate(m_gates[index], m_l2p));
        // The final placement, spare ancilla names included, is written back for the caller.
        mapping.clear();
        for (std::size_t q = 0; q < m_l2p.size(); ++q)
            if (m_l2p[q] != -1)
                mapping[static_cast<int>(q)] = m_l2p[q];
        return out;
    }

private:
    /// Completes the mapping (random layout when empty, spare positions given to
    /// ancilla names) and builds both lookup tables.
    void place(const TopologyGraph &topology, QubitMapping &mapping)
    {
        if (mapping.empty()) {
            if (m_circuit_qubits.size() > topology.main_component.size())
                throw std::runtime_error(fmt::format(
                    "route_with_swaps: {} circuit qubits do not fit the {} qubits of the largest connected part.",
                    m_circuit_qubits.size(), topology.main_component.size()));
            std::vector<qsize_t> main = topology.main_component;
            std::shuffle(main.begin(), main.end(), m_rng);
            for (std::size_t i = 0; i < m_circuit_qubits.size(); ++i)
                mapping[static_cast<int>(m_circuit_qubits[i])] = static_cast<int>(main[i]);
        }

        // Every table below is indexed by these numbers: refuse anything off the chip
        // or doubly occupied instead of reading past the tables.
        std::set<int> taken;
        for (const auto &[logical, physical] : mapping) {
            if (logical < 0 || !topology.qubits.count(physical))
                throw std::runtime_error(fmt::format(
                    "route_with_swaps: logical qubit {} is mapped to {}, which is not a qubit of the chip.", logical,
                    physical));
            if (!taken.insert(physical).second)
                throw std::runtime_error(fmt::format(
                    "route_with_swaps: physical qubit {} holds more than one logical qubit.", physical));
        }
        for (qsize_t q : m_circuit_qubits)
            if (!mapping.count(static_cast<int>(q)))
                throw std::runtime_error(
                    fmt::format("route_with_swaps: circuit qubit {} has no physical qubit.", q));

        // Gives every free position the next spare name not already mapped, so every position
        // holds a name. Example: chip {0,1,2,3} with 0→2 and 1→0 and spares [2,3] gives position 1
        // the name 2 and position 3 the name 3.
        std::size_t k = 0;
        for (int physical : topology.qubits) {
            if (taken.count(physical))
                continue;
            while (k < m_spare.size() && mapping.count(static_cast<int>(m_spare[k])))
                ++k;
            if (k == m_spare.size())
                throw std::runtime_error("route_with_swaps: no logical name left for an ancilla position.");
            mapping[static_cast<int>(m_spare[k++])] = physical;
        }

        int largest = -1;
        for (const auto &entry : mapping)
            largest = std::max(largest, entry.first);
        m_l2p.assign(at(largest + 1), -1);
        m_p2l.assign(m_slots, -1);
        for (const auto &[logical, physical] : mapping) {
            m_l2p[at(logical)] = physical;
            m_p2l[at(physical)] = logical;
        }
    }

    /// Moves qubit q's dependency list on by one arrival; a gate reached from
    /// both of its qubits joins the front.
    void advance(int q)
    {
        const auto [gate, partner] = m_dependencies[at(q)].front();
        // Only the second arrival moves the gate into the front; both lists then drop it.
        if (++m_arrival[at(gate)] != 2)
            return;
        m_front.push_back({partner, q, gate});
        m_dependencies[at(partner)].pop_front();
        m_dependencies[at(q)].pop_front();
    }

    // Swaps the logical occupants of positions a and b in both tables; an empty position (-1) just
    // moves.
    void exchange(int a, int b)
    {
        const int la = m_p2l[at(a)];
        const int lb = m_p2l[at(b)];
        if (la != -1)
            m_l2p[at(la)] = b;
        if (lb != -1)
            m_l2p[at(lb)] = a;
        std::swap(m_p2l[at(a)], m_p2l[at(b)]);
    }

    void insert_swap(DAGQCircuit &out)
    {
        std::fill(m_partner.begin(), m_partner.end(), -1);
        for (auto &list : m_extended)
            list.clear();
        std::int64_t front_sum = 0;
        for (const FrontEntry &entry : m_front) {
            const int x = m_l2p[at(entry.qubit)];
            const int y = m_l2p[at(entry.partner)];
            // SWAPs move qubits only within a component: such a gate can never be
            // brought onto an edge.
            if (m_dist[at(x)][at(y)] == kUnreachable)
                throw std::runtime_error(fmt::format(
                    "route_with_swaps: the gate on logical qubits {} and {} sits on physical qubits {} and {}, "
                    "which lie in different components of the chip topology.",
                    entry.partner, entry.qubit, y, x));
            m_partner[at(x)] = y;
            m_partner[at(y)] = x;
            if (m_look_ahead)
                front_sum += m_dist[at(x)][at(y)];
        }

        // Candidates are the chip edges leaving any front position; an edge between two front
        // positions is listed once from each end.
        m_candidates.clear();
        for (std::size_t i = 0; i < m_slots; ++i) {
            if (m_partner[i] == -1)
                continue;
            const int m = m_partner[i];
            for (int n : m_adjacency[at(m)])
                m_candidates.push_back({m, n, static_cast<double>(kUnreachable)});
        }
        if (m_candidates.empty())
            throw std::runtime_error("route_with_swaps: no SWAP can move the waiting gates: their qubits have no "
                                     "coupled neighbour.");

        std::pair<int, int> extended{0, 0};
        if (m_look_ahead)
            extended = build_extended_set(m_dependencies, m_l2p, m_partner, m_dist, m_extended, m_logical_list);
        for (Candidate &candidate : m_candidates) {
            // In the basic mode the score is the front distance change times the larger decay
            // weight, e.g. a change of -1 with weight 0.998 scores -0.998. The decay mode weights
            // the look-ahead score the same way.
            const double weight = std::max(m_decay[at(candidate.a)], m_decay[at(candidate.b)]);
            if (m_look_ahead) {
                candidate.score = swap_score(candidate.a, candidate.b, m_front.size(), extended.second, front_sum,
                                             extended.first, m_dist, m_partner, m_extended);
                if (m_decay_weighted)
                    candidate.score *= weight;
            } else {
                const auto [before, after] = front_distances(candidate.a, candidate.b, m_dist, m_partner);
                candidate.score = static_cast<double>(after - before) * weight;
            }
        }

        // The best candidate is always among the ties, so the draw below has at least one choice.
        const auto best = std::min_element(m_candidates.begin(), m_candidates.end(),
                                           [](const Candidate &l, const Candidate &r) { return l.score < r.score; });
        m_ties.clear();
        for (const Candidate &candidate : m_candidates)
            if (std::abs(best->score - candidate.score) < kTieTolerance)
                m_ties.push_back(candidate);
        std::uniform_int_distribution<std::size_t> pick(0, m_ties.size() - 1);
        const Candidate chosen = m_ties[pick(m_rng)];

        exchange(chosen.a, chosen.b);
        update_decay(m_decay, chosen.a, chosen.b, m_delta, m_decay_count);
        if (!m_dry_run)
            out.append_gate(make_swap_gate(chosen.a, chosen.b));
        m_recorded.emplace_back(chosen.a, chosen.b);

        // Once the SWAPs since the last executed gate reach the circuit qubit count, such as three
        // SWAPs for three qubits, the release valve takes over.
        if (m_recorded.size() >= m_circuit_qubits.size())
            release_valve(out);
    }

    /// After as many fruitless SWAPs as there are circuit qubits: bring the qubits
    /// of every waiting gate together along a shortest path.
    void release_valve(DAGQCircuit &out)
    {
        if (!m_dry_run) {
            // In a real run the fruitless SWAPs are the last gates appended, so each is undone and
            // popped in reverse order; a dry run keeps them.
            for (auto it = m_recorded.rbegin(); it != m_recorded.rend(); ++it) {
                exchange(it->first, it->second);
                out.pop_back();
            }
        }
        for (const FrontEntry &entry : m_front) {
            const std::vector<int> path = shortest_path(m_dist, m_l2p[at(entry.qubit)], m_l2p[at(entry.partner)]);
            if (path.size() < 2)
                throw std::runtime_error(fmt::format(
                    "route_with_swaps: no path joins the physical qubits of logical qubits {} and {}.",
                    entry.qubit, entry.partner));
            const int length = static_cast<int>(path.size());
            auto move = [&](int from, int to) {
                if (!m_dry_run)
                    out.append_gate(make_swap_gate(from, to));
                exchange(from, to);
            };
            // The first occupant walks floor(L/2) steps forward and the last walks back
            // floor(L/2)-1 steps. Example: path [a,b,c,d,e] swaps (a,b), (b,c), then (e,d),
            // leaving the pair on c and d.
            for (int k = 0; k < length / 2; ++k)
                move(path[at(k)], path[at(k + 1)]);
            for (int k = 0; k <= length / 2 - 2; ++k) {
                const int m = length - 1 - k;
                move(path[at(m)], path[at(m - 1)]);
            }
        }
        m_decay_count = 0;
        reset_decay(m_decay);
        // The last waiting gate now sits on an edge and runs next, which restarts
        // the count anyway; starting it here keeps undone SWAPs from being undone twice.
        m_recorded.clear();
    }

    const std::vector<QGate> &m_gates;
    const std::vector<std::vector<qsize_t>> &m_gate_qubits;
    const std::vector<qsize_t> &m_circuit_qubits;
    const std::vector<qsize_t> &m_spare;
    DependencyLists &m_dependencies;
    std::set<qsize_t> &m_single;
    const std::vector<std::vector<int>> &m_dist;
    const std::vector<std::vector<int>> &m_adjacency;
    bool m_dry_run;
    std::mt19937 m_rng;

    bool m_look_ahead = false;
    bool m_decay_weighted = false;
    double m_delta = 0;
    std::size_t m_slots = 0;
    // Logical-to-physical and physical-to-logical positions, -1 for none; exchange keeps them
    // inverse.
    std::vector<int> m_l2p;
    std::vector<int> m_p2l;
    std::vector<double> m_decay;
    // Per gate index, how many of its qubits have reached it.
    std::vector<int> m_arrival;
    std::vector<FrontEntry> m_front;
    // Per position, the position of its front gate's other qubit, -1 if none; rebuilt before each
    // SWAP choice.
    std::vector<int> m_partner;
    std::vector<std::vector<int>> m_extended;
    std::vector<int> m_logical_list;
    std::vector<Candidate> m_candidates;
    std::vector<Candidate> m_ties;
    // SWAPs applied since the last executed gate.
    std::vector<std::pair<int, int>> m_recorded;
    std::vector<std::vector<qsize_t>> m_pending;
    int m_decay_count = 0;
};

} // namespace

// The dependency lists and single-qubit set are taken by value because the router pops and erases
// them; the caller's copies stay whole for later runs.
DAGQCircuit route_with_swaps(const std::vector<QGate> &gates, const std::vector<std::vector<qsize_t>> &gate_qubits,
                             const std::vector<qsize_t> &circuit_qubits, const std::vector<qsize_t> &spare_qubits,
                             DependencyLists dependencies, std::set<qsize_t> single_qubit_gates,
                             const TopologyGraph &topology, QubitMapping &mapping, const std::atomic<bool> &stop,
                             const std::string &heuristic, bool dry_run)
{
    SwapRouter router(gates, gate_qubits, circuit_qubits, spare_qubits, dependencies, single_qubit_gates, topology,
                      heuristic, dry_run);
    return router.run(topology, mapping, stop);
}

} // namespace Hexlume
