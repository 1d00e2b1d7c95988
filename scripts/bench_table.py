"""Prints Google Benchmark JSON results of several files as one table."""
import json
import os
import sys

SKIP = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time", "time_unit", "family_index",
        "per_family_instance_index", "aggregate_name", "aggregate_unit", "error_occurred",
        "error_message", "label"}


def figure(value):
    if isinstance(value, float):
        if value == 0 or 0.01 <= abs(value) < 1e6:
            return f"{value:.3g}" if abs(value) < 100 else f"{value:.0f}"
        return f"{value:.3e}"
    return str(value)


def main(paths):
    rows = []
    for path in paths:
        part = os.path.splitext(os.path.basename(path))[0]
        try:
            with open(path) as results:
                data = json.load(results)
        except (OSError, ValueError):
            continue
        for bench in data.get("benchmarks", []):
            counters = [f"{key}={figure(value)}" for key, value in bench.items()
                        if key not in SKIP]
            if bench.get("label"):
                counters.insert(0, bench["label"])
            time = f"{figure(bench.get('real_time', 0.0))} {bench.get('time_unit', '')}"
            rows.append((part, bench["name"], time, "  ".join(counters)))
    if not rows:
        print("no benchmark results")
        return 1
    widths = [max(len(row[i]) for row in rows) for i in range(3)]
    header = ("part", "benchmark", "time")
    widths = [max(w, len(h)) for w, h in zip(widths, header)]
    line = lambda row: "  ".join(cell.ljust(w) for cell, w in zip(row[:3], widths)) + "  " + row[3]
    print(line(header + ("figures and same-run baselines",)))
    for row in rows:
        print(line(row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
