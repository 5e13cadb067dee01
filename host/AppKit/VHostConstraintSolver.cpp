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
// coefficient. A basic symbol's row is its value in the others; a row being
// added is that sum set to 0.
struct Row {
    double constant = 0;
    std::map<size_t, double> cells;

    void add(size_t symbol, double coefficient, double epsilon = kEpsilon)
    {
        auto [cell, added] = cells.emplace(symbol, 0.0);
        cell->second += coefficient;
        if (nearZero(cell->second, epsilon))
            cells.erase(cell);
    }

    void add(const Row& other, double coefficient, double epsilon = kEpsilon)
    {
        constant += other.constant * coefficient;
        for (const auto& [symbol, cell] : other.cells)
            add(symbol, cell * coefficient, epsilon);
    }

    double coefficientFor(size_t symbol) const
    {
        auto found = cells.find(symbol);
        return found == cells.end() ? 0 : found->second;
    }

    void reverseSign()
    {
        constant = -constant;
        for (auto& cell : cells)
            cell.second = -cell.second;
    }

    // The row set to 0, solved for one of its symbols: the row becomes that
    // symbol's value in the others.
    void solveFor(size_t symbol)
    {
        double coefficient = -1 / cells.at(symbol);
        cells.erase(symbol);
        constant *= coefficient;
        for (auto& cell : cells)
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
        auto found = cells.find(symbol);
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
            auto basic = m_rows.find(term.variable);
            if (basic != m_rows.end())
                row.add(basic->second, term.coefficient);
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
            m_rows[subject] = std::move(row);
        }
        return optimize(m_objective, kObjectiveEpsilon) ? Added::kAdded : Added::kExhausted;
    }

    double value(size_t variable) const
    {
        auto found = m_rows.find(variable);
        return found == m_rows.end() ? 0 : found->second.constant;
    }

private:
    size_t symbol(Kind kind)
    {
        m_kinds.push_back(kind);
        return m_kinds.size() - 1;
    }

    bool restricted(size_t symbol) const { return m_kinds[symbol] == Kind::kSlack || m_kinds[symbol] == Kind::kError; }

    // The symbol a new row is solved for: a variable if it has one, else its
    // slack or error symbol if that can enter with the row kept feasible.
    size_t chooseSubject(const Row& row, size_t marker, size_t other) const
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
        m_rows[artificial] = row;
        m_artificial = std::move(row);
        if (!optimize(*m_artificial, kEpsilon))
            return Added::kExhausted;
        bool satisfied = nearZero(m_artificial->constant);
        m_artificial.reset();
        auto basic = m_rows.find(artificial);
        if (basic != m_rows.end()) {
            Row left = std::move(basic->second);
            m_rows.erase(basic);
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
            m_rows[entering] = std::move(left);
        }
        for (auto& row : m_rows)
            row.second.cells.erase(artificial);
        m_objective.cells.erase(artificial);
        return satisfied ? Added::kAdded : Added::kUnsatisfiable;
    }

    void substitute(size_t symbol, const Row& row)
    {
        for (auto& entry : m_rows)
            entry.second.substitute(symbol, row, kEpsilon);
        m_objective.substitute(symbol, row, kObjectiveEpsilon);
        if (m_artificial)
            m_artificial->substitute(symbol, row, kEpsilon);
    }

    // Pivots until no symbol of the objective lowers it. Bland's rule: the
    // lowest symbol enters, and of the rows that bound it equally the lowest
    // leaves. False once the solve's pivots are spent.
    bool optimize(Row& objective, double epsilon)
    {
        for (;;) {
            size_t entering = kNone;
            for (const auto& cell : objective.cells) {
                if (m_kinds[cell.first] != Kind::kDummy && cell.second < -epsilon) {
                    entering = cell.first;
                    break;
                }
            }
            if (entering == kNone)
                return true;
            size_t leaving = kNone;
            double ratio = std::numeric_limits<double>::infinity();
            for (const auto& entry : m_rows) {
                if (m_kinds[entry.first] == Kind::kExternal)
                    continue;
                double coefficient = entry.second.coefficientFor(entering);
                if (coefficient < 0) {
                    double bound = -entry.second.constant / coefficient;
                    if (bound < ratio) {
                        ratio = bound;
                        leaving = entry.first;
                    }
                }
            }
            // Errors are never below 0, so the objective is bounded; a
            // symbol no row bounds is rounding and is let be.
            if (leaving == kNone)
                return true;
            if (++m_pivots > m_pivotLimit)
                return false;
            auto basic = m_rows.find(leaving);
            Row row = std::move(basic->second);
            m_rows.erase(basic);
            row.solveFor(leaving, entering);
            substitute(entering, row);
            m_rows[entering] = std::move(row);
        }
    }

    std::vector<Kind> m_kinds;
    std::map<size_t, Row> m_rows;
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

}

std::vector<double> VHostConstraintSolver::solve(
    size_t count, const std::vector<Constraint>& constraints, std::vector<size_t>* demoted)
{
    std::set<size_t> weakened;
    size_t pivotLimit = kPivotsPerSymbol * (count + 3 * constraints.size() + 1);
    // Each pass either meets every constraint or finds one more required one
    // that cannot hold and starts again with it weakened, so there are at
    // most as many passes as constraints.
    for (;;) {
        Tableau tableau(count, pivotLimit);
        bool again = false;
        for (size_t index = 0; index < constraints.size(); ++index) {
            const Constraint& constraint = constraints[index];
            if (!named(constraint, count))
                continue;
            double strength = weakened.count(index) ? kStrongest : std::max(constraint.strength, 0.0);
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
        std::vector<double> values(count);
        for (size_t variable = 0; variable < count; ++variable)
            values[variable] = tableau.value(variable);
        if (demoted)
            demoted->assign(weakened.begin(), weakened.end());
        return values;
    }
}
