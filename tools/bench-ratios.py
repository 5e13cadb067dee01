#!/usr/bin/env python3
"""Reads Google Benchmark JSON files and prints each comparison group as the
ratio of our implementation (the first of the group) to each peer."""
import json
import sys
from collections import OrderedDict


def main(paths):
    groups = OrderedDict()
    for path in paths:
        # A program none of whose benchmarks matched the filter writes nothing.
        with open(path) as f:
            text = f.read()
        if not text.strip():
            continue
        report = json.loads(text)
        for bench in report.get("benchmarks", []):
            if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "mean":
                continue
            name = bench.get("run_name", bench["name"])
            head, _, arguments = name.partition("/")
            group, _, implementation = head.partition(":")
            if not implementation:
                continue
            key = group + ("/" + arguments if arguments else "")
            groups.setdefault(key, OrderedDict())[implementation] = (bench["real_time"], bench["time_unit"])
    for key, implementations in groups.items():
        items = list(implementations.items())
        ours_name, (ours_time, unit) = items[0]
        line = f"{key}: {ours_name} {ours_time:.4g} {unit}"
        for name, (time, peer_unit) in items[1:]:
            ratio = ours_time / time if time else float("inf")
            line += f"; {name} {time:.4g} {peer_unit} (ratio {ratio:.2f}x)"
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
