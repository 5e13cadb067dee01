#pragma once

#include <cstddef>
#include <vector>

// Solves a system of linear constraints on real variables, as a window's
// layout is solved: each constraint is required or a wish of some strength.
// Every required constraint holds (one that cannot, given those before it,
// is kept as the strongest wish instead), and of the answers that meet them
// the one taken makes the sum of each wish's strength times its error least.
// Each solve starts afresh from the constraints it is given, so the answer
// depends on them and their order alone, never on an earlier solve. The
// method is the simplex method on a tableau of slack and error variables:
// each constraint is added in turn with the tableau kept feasible, then the
// objective is optimised (falling back on Bland's rule, so that it never
// cycles). Any thread; no state is shared.
class VHostConstraintSolver {
public:
    enum Relation { kLessOrEqual = -1, kEqual = 0, kGreaterOrEqual = 1 };
    // Strengths at or above this are required.
    static constexpr double kRequired = 1001001000;
    // The strength a required constraint that cannot hold is kept at.
    static constexpr double kStrongest = 1000000000;
    // A solve gives up after this many pivots for each row and column of its
    // tableau (no system of a window's size comes near it).
    static constexpr size_t kPivotsPerSymbol = 64;

    struct Term {
        size_t variable = 0;
        double coefficient = 1;
    };
    // The sum of the terms and the constant, in that relation to 0.
    struct Constraint {
        std::vector<Term> terms;
        double constant = 0;
        Relation relation = kEqual;
        double strength = kRequired;
    };

    // The value of each of the variables (those the terms number, below
    // count) in the best answer; a variable nothing bounds is 0. The indices
    // of the required constraints that could not hold go to demoted.
    static std::vector<double> solve(
        size_t count, const std::vector<Constraint>& constraints, std::vector<size_t>* demoted = nullptr);
};
