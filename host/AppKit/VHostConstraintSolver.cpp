#include "host/AppKit/VHostConstraintSolver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr double kEpsilon = 1e-8;
// The objective weighs errors by strengths up to a billion, so its rounding
// is that much coarser than a constraint's; a wish of the least strength
// still weighs far more than this.
constexpr double kObjectiveEpsilon = 1e-6;

bool nearZero(double value, double epsilon = kEpsilon)
{
    return std::fabs(value) < epsilon;
}

enum class Kind { kExternal, kSlack, kError, kDummy };

// A row of the tableau: its constant plus the sum of each symbol times its
// coefficient, the cells in the order of their symbols. A basic symbol's row
// is its value in the others; a row being added is that sum set to 0.
struct Row {
    using Cell = std::pair<size_t, double>;
    double constant = 0;
    std::vector<Cell> cells;

    std::vector<Cell>::iterator find(size_t symbol)
    {
        auto found = std::lower_bound(cells.begin(), cells.end(), symbol,
            [](const Cell& cell, size_t wanted) { return cell.first < wanted; });
        return found != cells.end() && found->first == symbol ? found : cells.end();
    }

    void add(size_t symbol, double coefficient, double epsilon = kEpsilon)
    {
        auto place = std::lower_bound(cells.begin(), cells.end(), symbol,
            [](const Cell& cell, size_t wanted) { return cell.first < wanted; });
        if (place != cells.end() && place->first == symbol) {
            place->second += coefficient;
            if (nearZero(place->second, epsilon))
                cells.erase(place);
        } else if (!nearZero(coefficient, epsilon)) {
            cells.insert(place, { symbol, coefficient });
        }
    }

    // The other row times the coefficient added, merged in symbol order.
    void add(const Row& other, double coefficient, double epsilon = kEpsilon)
    {
        constant += other.constant * coefficient;
        // The cells are merged into a buffer kept for the thread's next
        // merge, which takes the old cells' buffer in turn.
        thread_local std::vector<Cell> merged;
        merged.clear();
        auto mine = cells.begin();
        auto theirs = other.cells.begin();
        while (mine != cells.end() || theirs != other.cells.end()) {
            Cell cell;
            if (theirs == other.cells.end() || (mine != cells.end() && mine->first < theirs->first)) {
                cell = *mine++;
            } else if (mine == cells.end() || theirs->first < mine->first) {
                cell = { theirs->first, theirs->second * coefficient };
                ++theirs;
            } else {
                cell = { mine->first, mine->second + theirs->second * coefficient };
                ++mine;
                ++theirs;
            }
            if (!nearZero(cell.second, epsilon))
                merged.push_back(cell);
        }
        cells.swap(merged);
    }

    double coefficientFor(size_t symbol)
    {
        auto found = find(symbol);
        return found == cells.end() ? 0 : found->second;
    }

    void remove(size_t symbol)
    {
        auto found = find(symbol);
        if (found != cells.end())
            cells.erase(found);
    }

    void reverseSign()
    {
        constant = -constant;
        for (Cell& cell : cells)
            cell.second = -cell.second;
    }

    // The row set to 0, solved for one of its symbols: the row becomes that
    // symbol's value in the others.
    void solveFor(size_t symbol)
    {
        auto found = find(symbol);
        double coefficient = -1 / found->second;
        cells.erase(found);
        constant *= coefficient;
        for (Cell& cell : cells)
            cell.second *= coefficient;
    }

    // The row as the value of lhs, solved for rhs instead.
    void solveFor(size_t lhs, size_t rhs)
    {
        add(lhs, -1);
        solveFor(rhs);
    }

    void substitute(size_t symbol, const Row& row, double epsilon)
    {
        auto found = find(symbol);
        if (found == cells.end())
            return;
        double coefficient = found->second;
        cells.erase(found);
        add(row, coefficient, epsilon);
    }
};

enum class Added { kAdded, kUnsatisfiable, kExhausted };

// The tableau of one solve. The external symbols are the variables, numbered
// as they are; each constraint brings its slack, error or dummy symbols.
class Tableau {
public:
    Tableau(size_t variables, size_t pivotLimit)
        : m_kinds(variables, Kind::kExternal)
        , m_rowOf(variables)
        , m_basicAt(variables, kNone)
        , m_pivotLimit(pivotLimit)
    {
    }

    Added add(const VHostConstraintSolver::Constraint& constraint, double strength)
    {
        Row row;
        row.constant = constraint.constant;
        for (const VHostConstraintSolver::Term& term : constraint.terms) {
            if (nearZero(term.coefficient))
                continue;
            if (const Row* basic = rowOf(term.variable))
                row.add(*basic, term.coefficient);
            else
                row.add(term.variable, term.coefficient);
        }
        bool required = strength >= VHostConstraintSolver::kRequired;
        size_t marker = kNone;
        size_t other = kNone;
        if (constraint.relation != VHostConstraintSolver::kEqual) {
            double sign = constraint.relation == VHostConstraintSolver::kLessOrEqual ? 1 : -1;
            marker = symbol(Kind::kSlack);
            row.add(marker, sign);
            if (!required) {
                other = symbol(Kind::kError);
                row.add(other, -sign);
                m_objective.add(other, strength, kObjectiveEpsilon);
            }
        } else if (!required) {
            marker = symbol(Kind::kError);
            other = symbol(Kind::kError);
            row.add(marker, -1);
            row.add(other, 1);
            m_objective.add(marker, strength, kObjectiveEpsilon);
            m_objective.add(other, strength, kObjectiveEpsilon);
        } else {
            marker = symbol(Kind::kDummy);
            row.add(marker, 1);
        }
        if (row.constant < 0)
            row.reverseSign();

        size_t subject = chooseSubject(row, marker, other);
        if (subject == kNone && allDummies(row)) {
            if (!nearZero(row.constant))
                return Added::kUnsatisfiable;
            subject = marker;
        }
        if (subject == kNone) {
            Added added = addWithArtificialVariable(std::move(row));
            if (added != Added::kAdded)
                return added;
        } else {
            row.solveFor(subject);
            substitute(subject, row);
            enter(subject, std::move(row));
        }
        return Added::kAdded;
    }

    // The objective made least, once every constraint is in: each step of
    // adding keeps the tableau feasible, and only the answer at the end
    // needs to be the best. False once the solve's pivots are spent.
    bool optimize() { return optimize(m_objective, kObjectiveEpsilon); }

    double value(size_t variable) const
    {
        const Row* row = rowOf(variable);
        return row ? row->constant : 0;
    }

private:
    size_t symbol(Kind kind)
    {
        m_kinds.push_back(kind);
        m_rowOf.emplace_back();
        m_basicAt.push_back(kNone);
        return m_kinds.size() - 1;
    }

    const Row* rowOf(size_t symbol) const { return m_basicAt[symbol] == kNone ? nullptr : &m_rowOf[symbol]; }

    void enter(size_t symbol, Row row)
    {
        m_rowOf[symbol] = std::move(row);
        m_basicAt[symbol] = m_basics.size();
        m_basics.push_back(symbol);
    }

    Row leave(size_t symbol)
    {
        size_t place = m_basicAt[symbol];
        m_basics[place] = m_basics.back();
        m_basicAt[m_basics[place]] = place;
        m_basics.pop_back();
        m_basicAt[symbol] = kNone;
        return std::move(m_rowOf[symbol]);
    }

    bool restricted(size_t symbol) const { return m_kinds[symbol] == Kind::kSlack || m_kinds[symbol] == Kind::kError; }

    // The symbol a new row is solved for: a variable if it has one, else its
    // slack or error symbol if that can enter with the row kept feasible.
    size_t chooseSubject(Row& row, size_t marker, size_t other) const
    {
        for (const auto& cell : row.cells) {
            if (m_kinds[cell.first] == Kind::kExternal)
                return cell.first;
        }
        for (size_t candidate : { marker, other }) {
            if (candidate != kNone && restricted(candidate) && row.coefficientFor(candidate) < 0)
                return candidate;
        }
        return kNone;
    }

    bool allDummies(const Row& row) const
    {
        for (const auto& cell : row.cells) {
            if (m_kinds[cell.first] != Kind::kDummy)
                return false;
        }
        return true;
    }

    // A row with no symbol to solve it for enters through an artificial
    // variable, which the simplex then drives to 0: if it cannot, the row's
    // constraint cannot hold with those before it.
    Added addWithArtificialVariable(Row row)
    {
        size_t artificial = symbol(Kind::kSlack);
        enter(artificial, Row(row));
        m_artificial = std::move(row);
        if (!optimize(*m_artificial, kEpsilon))
            return Added::kExhausted;
        bool satisfied = nearZero(m_artificial->constant);
        m_artificial.reset();
        if (rowOf(artificial)) {
            Row left = leave(artificial);
            if (left.cells.empty())
                return satisfied ? Added::kAdded : Added::kUnsatisfiable;
            size_t entering = kNone;
            for (const auto& cell : left.cells) {
                if (restricted(cell.first)) {
                    entering = cell.first;
                    break;
                }
            }
            if (entering == kNone)
                return Added::kUnsatisfiable;
            left.solveFor(artificial, entering);
            substitute(entering, left);
            enter(entering, std::move(left));
        }
        for (size_t basic : m_basics)
            m_rowOf[basic].remove(artificial);
        m_objective.remove(artificial);
        return satisfied ? Added::kAdded : Added::kUnsatisfiable;
    }

    void substitute(size_t symbol, const Row& row)
    {
        for (size_t basic : m_basics)
            m_rowOf[basic].substitute(symbol, row, kEpsilon);
        m_objective.substitute(symbol, row, kObjectiveEpsilon);
        if (m_artificial)
            m_artificial->substitute(symbol, row, kEpsilon);
    }

    // Pivots until no symbol of the objective lowers it. The symbol that
    // lowers it most enters (the fewest pivots as a rule), and of the rows
    // that bound it equally the lowest leaves; after a run of pivots that
    // gain nothing, the lowest symbol that lowers it enters instead (Bland's
    // rule, which never cycles). A symbol that no row bounds is rounding (the
    // errors are never below 0, so the objective is bounded) and is passed
    // over. False once the solve's pivots are spent.
    bool optimize(Row& objective, double epsilon)
    {
        constexpr int kDegeneratePivots = 32;
        int degenerate = 0;
        std::vector<size_t> passedOver;
        for (;;) {
            bool bland = degenerate >= kDegeneratePivots;
            size_t entering = kNone;
            double steepest = -epsilon;
            for (const auto& cell : objective.cells) {
                if (m_kinds[cell.first] == Kind::kDummy || cell.second >= steepest
                    || std::find(passedOver.begin(), passedOver.end(), cell.first) != passedOver.end())
                    continue;
                entering = cell.first;
                if (bland)
                    break;
                steepest = cell.second;
            }
            if (entering == kNone)
                return true;
            size_t leaving = kNone;
            double ratio = std::numeric_limits<double>::infinity();
            for (size_t basic : m_basics) {
                if (m_kinds[basic] == Kind::kExternal)
                    continue;
                Row& row = m_rowOf[basic];
                double coefficient = row.coefficientFor(entering);
                if (coefficient < 0) {
                    double bound = -row.constant / coefficient;
                    if (bound < ratio || (bound == ratio && basic < leaving)) {
                        ratio = bound;
                        leaving = basic;
                    }
                }
            }
            if (leaving == kNone) {
                passedOver.push_back(entering);
                continue;
            }
            if (++m_pivots > m_pivotLimit)
                return false;
            degenerate = ratio < kEpsilon ? degenerate + 1 : 0;
            passedOver.clear();
            Row row = leave(leaving);
            row.solveFor(leaving, entering);
            substitute(entering, row);
            enter(entering, std::move(row));
        }
    }

    std::vector<Kind> m_kinds;
    // Each symbol's row, for the basic ones, and the basic symbols (in no
    // order) with each one's place among them.
    std::vector<Row> m_rowOf;
    std::vector<size_t> m_basicAt;
    std::vector<size_t> m_basics;
    Row m_objective;
    std::optional<Row> m_artificial;
    size_t m_pivots = 0;
    size_t m_pivotLimit = 0;
};

bool named(const VHostConstraintSolver::Constraint& constraint, size_t count)
{
    for (const VHostConstraintSolver::Term& term : constraint.terms) {
        if (term.variable >= count || !std::isfinite(term.coefficient))
            return false;
    }
    return std::isfinite(constraint.constant) && !std::isnan(constraint.strength);
}

// One system solved whole: its values, and the indices of the required
// constraints weakened in weakened.
std::vector<double> solveWhole(
    size_t count, const std::vector<VHostConstraintSolver::Constraint>& constraints, std::set<size_t>& weakened)
{
    size_t pivotLimit = VHostConstraintSolver::kPivotsPerSymbol * (count + 3 * constraints.size() + 1);
    // Each pass either meets every constraint or finds one more required one
    // that cannot hold and starts again with it weakened, so there are at
    // most as many passes as constraints.
    for (;;) {
        Tableau tableau(count, pivotLimit);
        bool again = false;
        for (size_t index = 0; index < constraints.size(); ++index) {
            const VHostConstraintSolver::Constraint& constraint = constraints[index];
            double strength
                = weakened.count(index) ? VHostConstraintSolver::kStrongest : std::max(constraint.strength, 0.0);
            Added added = tableau.add(constraint, strength);
            if (added == Added::kUnsatisfiable) {
                weakened.insert(index);
                again = true;
                break;
            }
            if (added == Added::kExhausted)
                break;
        }
        if (again)
            continue;
        tableau.optimize();
        std::vector<double> values(count);
        for (size_t variable = 0; variable < count; ++variable)
            values[variable] = tableau.value(variable);
        return values;
    }
}

size_t rootOf(std::vector<size_t>& parents, size_t variable)
{
    while (parents[variable] != variable) {
        parents[variable] = parents[parents[variable]];
        variable = parents[variable];
    }
    return variable;
}

}

// The variables fall into groups that no constraint joins (a layout's
// horizontal and vertical ones, as a rule): each group is solved on its own,
// as its answer does not depend on the others, and the simplex's work grows
// faster than the system.
std::vector<double> VHostConstraintSolver::solve(
    size_t count, const std::vector<Constraint>& constraints, std::vector<size_t>* demoted)
{
    std::vector<size_t> parents(count);
    for (size_t variable = 0; variable < count; ++variable)
        parents[variable] = variable;
    for (const Constraint& constraint : constraints) {
        if (!named(constraint, count))
            continue;
        for (size_t term = 1; term < constraint.terms.size(); ++term)
            parents[rootOf(parents, constraint.terms[term].variable)]
                = rootOf(parents, constraint.terms[0].variable);
    }
    // Each group's constraints in their order, and a constraint of no
    // variable (which holds or not by its constant) in a group of its own.
    std::map<size_t, std::vector<size_t>> groups;
    for (size_t index = 0; index < constraints.size(); ++index) {
        const Constraint& constraint = constraints[index];
        if (!named(constraint, count))
            continue;
        size_t group = constraint.terms.empty() ? count + index : rootOf(parents, constraint.terms[0].variable);
        groups[group].push_back(index);
    }
    std::vector<double> values(count);
    std::set<size_t> weakened;
    std::vector<size_t> local(count, kNone);
    for (const auto& [group, members] : groups) {
        std::vector<size_t> variables;
        std::vector<Constraint> system;
        for (size_t index : members) {
            Constraint constraint = constraints[index];
            for (Term& term : constraint.terms) {
                if (local[term.variable] == kNone) {
                    local[term.variable] = variables.size();
                    variables.push_back(term.variable);
                }
                term.variable = local[term.variable];
            }
            system.push_back(std::move(constraint));
        }
        std::set<size_t> weakenedHere;
        std::vector<double> answer = solveWhole(variables.size(), system, weakenedHere);
        for (size_t variable = 0; variable < variables.size(); ++variable)
            values[variables[variable]] = answer[variable];
        for (size_t index : weakenedHere)
            weakened.insert(members[index]);
    }
    if (demoted)
        demoted->assign(weakened.begin(), weakened.end());
    return values;
}
