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


# A part run a second time on another build of a library (PART_VARIANT.json): its rows follow
# the same benchmarks of PART, which get the ratio of their medians as x_VARIANT.
VARIANTS = ("xnnpack2022",)


def split_variant(part):
    for variant in VARIANTS:
        if part.endswith("_" + variant):
            return part[: -len(variant) - 1], variant
    return part, None


def median(bench):
    return bench.get("median_ms", bench.get("real_time", 0.0))


def main(paths):
    parts = {}
    for path in paths:
        part = os.path.splitext(os.path.basename(path))[0]
        try:
            with open(path) as results:
                parts[part] = json.load(results).get("benchmarks", [])
        except (OSError, ValueError):
            continue
    variants = {}
    for part, benches in parts.items():
        base, variant = split_variant(part)
        if variant and base in parts:
            variants.setdefault(base, []).append((part, variant, {b["name"]: b for b in benches}))

    def row(part, bench, extra=()):
        counters = [f"{key}={figure(value)}" for key, value in bench.items() if key not in SKIP]
        if bench.get("label"):
            counters.insert(0, bench["label"])
        counters += extra
        time = f"{figure(bench.get('real_time', 0.0))} {bench.get('time_unit', '')}"
        return (part, bench["name"], time, "  ".join(counters))

    rows = []
    for part, benches in parts.items():
        base, variant = split_variant(part)
        if variant and base in parts:
            continue  # printed beside its base part
        for bench in benches:
            others = [(name, variant, by_name[bench["name"]])
                      for name, variant, by_name in variants.get(part, [])
                      if bench["name"] in by_name]
            extra = [f"x_{variant}={figure(median(bench) / median(other))}"
                     for _, variant, other in others if median(other) > 0]
            rows.append(row(part, bench, extra))
            rows += [row(name, other) for name, _, other in others]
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
