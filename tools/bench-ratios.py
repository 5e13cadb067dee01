#!/usr/bin/env python3
"""Reads Google Benchmark JSON files and prints each comparison group as the
ratio of our implementation (the first of the group) to each peer. A benchmark
that reported an error is printed as failed, never as a figure, and makes the
exit status 1."""
import json
import sys
from collections import OrderedDict


def main(paths):
    groups = OrderedDict()
    failures = []
    for path in paths:
        # A program none of whose benchmarks matched the filter writes nothing,
        # and one that died early may leave half a file.
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if not text.strip():
            continue
        try:
            report = json.loads(text)
        except ValueError:
            failures.append(f"{path}: the results are cut short")
            continue
        for bench in report.get("benchmarks", []):
            if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "mean":
                continue
            name = bench.get("run_name", bench["name"])
            head, _, arguments = name.partition("/")
            group, _, implementation = head.partition(":")
            value = None
            if bench.get("error_occurred"):
                failures.append(f"{name}: {bench.get('error_message', 'failed')}")
            else:
                value = (bench["real_time"], bench["time_unit"])
            if not implementation:
                continue
            key = group + ("/" + arguments if arguments else "")
            groups.setdefault(key, OrderedDict())[implementation] = value
    for key, implementations in groups.items():
        items = list(implementations.items())
        ours_name, ours = items[0]
        line = f"{key}: {ours_name} " + (f"{ours[0]:.4g} {ours[1]}" if ours else "failed")
        for name, peer in items[1:]:
            if peer is None:
                line += f"; {name} failed"
            elif ours is None or not peer[0]:
                line += f"; {name} {peer[0]:.4g} {peer[1]} (no ratio)"
            else:
                line += f"; {name} {peer[0]:.4g} {peer[1]} (ratio {ours[0] / peer[0]:.2f}x)"
        print(line)
    for failure in failures:
        print(f"failed: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
