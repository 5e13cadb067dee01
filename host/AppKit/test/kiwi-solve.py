#!/usr/bin/python3
# Solves the layout solver test's systems with kiwisolver, an independent
# solver of the same kind, and prints each system's answer.
#
# Input (the file named by the one argument), one system after another:
#   system <variables>
#   <relation -1|0|1> <strength> <constant> <variable>:<coefficient> ...
#   end
# Output, one line per system: the indices of the required constraints that
# could not hold, joined by commas (or "-"), then each variable's value; or
# "unsolved" where kiwisolver gave up. NOTE: it gives up on some systems that
# mix strengths a billion apart, its rounding taking a way down in the
# objective that no row bounds for one ("The objective is unbounded"), an
# error that aborts the interpreter; each system is solved in a child
# process of its own so that the others are still compared.
# As the solver under test does, a required constraint that cannot hold with
# those before it is weakened to the strongest wish and the system solved
# again from the start.
import os
import sys

import kiwisolver

REQUIRED = 1001001000.0
STRONGEST = 1000000000.0


def solve(count, constraints):
    weakened = set()
    while True:
        solver = kiwisolver.Solver()
        variables = [kiwisolver.Variable("v%d" % index) for index in range(count)]
        again = False
        for index, (relation, strength, constant, terms) in enumerate(constraints):
            expression = kiwisolver.Term(variables[0], 0.0) + constant
            for variable, coefficient in terms:
                expression = expression + variables[variable] * coefficient
            if relation < 0:
                constraint = expression <= 0
            elif relation > 0:
                constraint = expression >= 0
            else:
                constraint = expression == 0
            strength = STRONGEST if index in weakened else min(strength, REQUIRED)
            try:
                solver.addConstraint(constraint | strength)
            except kiwisolver.UnsatisfiableConstraint:
                weakened.add(index)
                again = True
                break
        if not again:
            solver.updateVariables()
            return sorted(weakened), [variable.value() for variable in variables]


def main():
    lines = open(sys.argv[1]).read().split("\n")
    position = 0
    while position < len(lines):
        words = lines[position].split()
        position += 1
        if not words:
            continue
        count = int(words[1])
        constraints = []
        while lines[position] != "end":
            fields = lines[position].split()
            terms = []
            for field in fields[3:]:
                variable, coefficient = field.split(":")
                terms.append((int(variable), float(coefficient)))
            constraints.append((int(fields[0]), float(fields[1]), float(fields[2]), terms))
            position += 1
        position += 1
        reader, writer = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(reader)
            # Its abort's message is the "unsolved" below.
            os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
            weakened, values = solve(count, constraints)
            answer = " ".join([",".join(str(index) for index in weakened) or "-"] + ["%.17g" % value for value in values])
            os.write(writer, answer.encode())
            os._exit(0)
        os.close(writer)
        with os.fdopen(reader, "rb") as pipe:
            answer = pipe.read()
        os.waitpid(child, 0)
        print(answer.decode() or "unsolved", flush=True)


main()
