#include "host/AppKit/VHostConstraintSolver.h"

#include "testing/main/VTestCommand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

using Solver = VHostConstraintSolver;
using Constraint = Solver::Constraint;

constexpr double kStrong = 1000000000;
constexpr double kMedium = 1000;
constexpr double kWeak = 1;

Constraint equal(std::vector<Solver::Term> terms, double constant, double strength = Solver::kRequired)
{
    return { std::move(terms), constant, Solver::kEqual, strength };
}

Constraint atLeast(std::vector<Solver::Term> terms, double constant, double strength = Solver::kRequired)
{
    return { std::move(terms), constant, Solver::kGreaterOrEqual, strength };
}

// How far a constraint is from holding at the values (0 when it holds).
double violation(const Constraint& constraint, const std::vector<double>& values)
{
    double sum = constraint.constant;
    for (const Solver::Term& term : constraint.terms)
        sum += term.coefficient * values[term.variable];
    if (constraint.relation == Solver::kEqual)
        return std::fabs(sum);
    return std::max(0.0, constraint.relation == Solver::kLessOrEqual ? sum : -sum);
}

}

// Small systems and the answers they must have: wishes give way to required
// constraints and to stronger wishes, open room goes where only an
// inequality holds it, a variable nothing bounds is 0, and a required
// constraint that cannot hold with those before it is weakened, not lost.
TEST(VHostConstraintSolverTest, SmallSystemsHaveTheirAnswers)
{
    struct Case {
        const char* name;
        size_t count;
        std::vector<Constraint> constraints;
        std::vector<double> values;
        std::vector<size_t> demoted;
    } cases[] = {
        { "a required value", 1, { equal({ { 0, 1 } }, -10) }, { 10 }, {} },
        { "the stronger wish wins", 1, { equal({ { 0, 1 } }, -10, kWeak), equal({ { 0, 1 } }, -20, kStrong) }, { 20 },
            {} },
        { "a wish gives way to a bound", 1, { atLeast({ { 0, 1 } }, -5), equal({ { 0, 1 } }, 0, kMedium) }, { 5 }, {} },
        { "nothing bounds it", 2, { equal({ { 0, 1 } }, -3) }, { 3, 0 }, {} },
        { "two required values of one variable", 1, { equal({ { 0, 1 } }, -1), equal({ { 0, 1 } }, -2) }, { 1 },
            { 1 } },
        // Weakened, x <= 5 still keeps x as low as x >= 10 lets it, against
        // a weaker wish for 100.
        { "the weakened one still counts as a wish", 1,
            { atLeast({ { 0, 1 } }, -10), { { { 0, 1 } }, -5, Solver::kLessOrEqual, Solver::kRequired },
                equal({ { 0, 1 } }, -100, kMedium) },
            { 10 }, { 1 } },
        // A row 300 wide: a label at 10 that would be 26 wide, buttons that
        // would be 18 wide ending 10 from the right, at least 10 apart. The
        // open room lies between them.
        { "open room goes to the gap", 4,
            { equal({ { 0, 1 } }, -10), equal({ { 1, 1 } }, -26, kMedium), equal({ { 2, 1 }, { 3, 1 } }, -290),
                equal({ { 3, 1 } }, -18, kMedium), atLeast({ { 2, 1 }, { 0, -1 }, { 1, -1 } }, -10) },
            { 10, 26, 272, 18 }, {} },
        // The same row 40 wide: the wishes give way, the weaker first.
        { "a narrow row squeezes the weaker wish", 4,
            { equal({ { 0, 1 } }, -10), equal({ { 1, 1 } }, -26, kWeak), equal({ { 2, 1 }, { 3, 1 } }, -30),
                equal({ { 3, 1 } }, -18, kMedium), atLeast({ { 2, 1 }, { 0, -1 }, { 1, -1 } }, -10),
                atLeast({ { 1, 1 } }, 0) },
            { 10, 0, 20, 10 }, {} },
        // A centre is half a width: 0.5 multipliers.
        { "a centred view", 3,
            { equal({ { 0, 1 } }, -100), equal({ { 2, 1 } }, -40), equal({ { 1, 1 }, { 2, 0.5 }, { 0, -0.5 } }, 0) },
            { 100, 30, 40 }, {} },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<size_t> demoted { 99 };
        std::vector<double> values = Solver::solve(test.count, test.constraints, &demoted);
        ASSERT_EQ(values.size(), test.values.size());
        for (size_t index = 0; index < values.size(); ++index)
            EXPECT_NEAR(values[index], test.values[index], 1e-9) << index;
        EXPECT_EQ(demoted, test.demoted);
    }
}

// A term naming a variable past the count, or a constant that is not a
// number, leaves its constraint out rather than reading past the values.
TEST(VHostConstraintSolverTest, AConstraintNamingNoVariableIsLeftOut)
{
    std::vector<Constraint> constraints = { equal({ { 5, 1 } }, -3), equal({ { 0, 1 } }, NAN),
        equal({ { 0, 1 } }, -4, kMedium) };
    EXPECT_EQ(Solver::solve(1, constraints), std::vector<double> { 4 });
}

// Random systems of the sizes a window's layouts have, solved here and by
// kiwisolver (python3-kiwisolver, a solver of the same family written
// apart): the same required constraints are weakened, every other required
// one holds, and both answers weigh the same in wishes' errors (where the
// best answer is not unique the two may pick different ones). Our solver
// answers every system, those kiwisolver gives up on among them.
TEST(VHostConstraintSolverTest, RandomSystemsAgreeWithKiwisolver)
{
    std::mt19937 random(20261228);
    const double strengths[] = { Solver::kRequired, Solver::kRequired, kStrong, 1000000, 10000, kMedium, 10, kWeak };
    const double coefficients[] = { -2, -1, -0.5, 0.5, 1, 1, 2 };
    struct System {
        size_t count;
        std::vector<Constraint> constraints;
    };
    std::vector<System> systems;
    std::ostringstream text;
    text.precision(17);
    for (int index = 0; index < 300; ++index) {
        System system;
        system.count = 2 + random() % 12;
        size_t constraints = 2 + random() % (3 * system.count);
        for (size_t number = 0; number < constraints; ++number) {
            Constraint constraint;
            size_t terms = 1 + random() % 3;
            for (size_t term = 0; term < terms; ++term)
                constraint.terms.push_back({ random() % system.count, coefficients[random() % 7] });
            constraint.constant = double(int(random() % 401) - 200);
            constraint.relation = Solver::Relation(int(random() % 3) - 1);
            constraint.strength = strengths[random() % 8];
            system.constraints.push_back(constraint);
        }
        text << "system " << system.count << "\n";
        for (const Constraint& constraint : system.constraints) {
            text << int(constraint.relation) << " " << constraint.strength << " " << constraint.constant;
            for (const Solver::Term& term : constraint.terms)
                text << " " << term.variable << ":" << term.coefficient;
            text << "\n";
        }
        text << "end\n";
        systems.push_back(std::move(system));
    }
    std::string path = testing::TempDir() + "/kiwi-systems.txt";
    std::ofstream(path) << text.str();
    std::string output;
    ASSERT_EQ(runTestCommand({ testPython(), KT_KIWI_SOLVER, path }, &output), 0);
    std::istringstream lines(output);
    size_t compared = 0;
    for (size_t index = 0; index < systems.size(); ++index) {
        SCOPED_TRACE(index);
        const System& system = systems[index];
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream fields(line);
        std::string weakened;
        fields >> weakened;
        if (weakened == "unsolved")
            continue;
        ++compared;
        std::vector<size_t> theirDemoted;
        if (weakened != "-") {
            std::istringstream indices(weakened);
            std::string number;
            while (std::getline(indices, number, ','))
                theirDemoted.push_back(std::stoul(number));
        }
        std::vector<double> theirs(system.count);
        for (double& value : theirs)
            ASSERT_TRUE(fields >> value) << line;

        std::vector<size_t> demoted;
        std::vector<double> ours = Solver::solve(system.count, system.constraints, &demoted);
        EXPECT_EQ(demoted, theirDemoted);
        double ourError = 0;
        double theirError = 0;
        for (size_t number = 0; number < system.constraints.size(); ++number) {
            const Constraint& constraint = system.constraints[number];
            bool weakenedHere = std::find(demoted.begin(), demoted.end(), number) != demoted.end();
            if (constraint.strength >= Solver::kRequired && !weakenedHere) {
                EXPECT_LT(violation(constraint, ours), 1e-6) << number;
                continue;
            }
            double strength = weakenedHere ? Solver::kStrongest : constraint.strength;
            ourError += strength * violation(constraint, ours);
            theirError += strength * violation(constraint, theirs);
        }
        EXPECT_NEAR(ourError, theirError, 1e-6 * (1 + std::fabs(theirError)) + 1e-3) << line;
    }
    // Kiwisolver gives up on a few in a hundred.
    EXPECT_GT(compared, systems.size() * 9 / 10);
}
