#!/usr/bin/env python3
"""Turns the JSON of a bench/run into the short markdown table of bench/results/.

    summarize.py SUITE.json [PEER.json] [--before BEFORE.json]

Prints the whole builds, each stage's share of a build, the straight-line fits
of the scaling series (time = fixed part + slope * size), and the ratio of the
world-space peer's time to the suite's. With --before, the stage table gets the
times of an earlier run beside it, with the speed-up of each stage.
"""

import argparse
import json
import re
import statistics

STAGES = ["splat", "depth_smoothing", "extraction", "mesh_smoothing", "unprojection", "normals"]
# Timed apart but part of the splat stage (the first thing splatParticles
# does), so not added to the sum.
PARTS = {"clear": "clear (part of splat)"}
# The scaling fits use particle counts from 100,000 up, where the per-particle
# work dominates the fixed part.
FIT_MINIMUM_PARTICLES = 100000


def load(path):
    """Benchmark name (without the /real_time suffix) -> its entry, preferring the
    median of repetitions when the run had several."""
    with open(path) as file:
        data = json.load(file)
    entries = {}
    for entry in data["benchmarks"]:
        if entry.get("error_occurred"):
            continue
        name = re.sub(r"/iterations:\d+", "", entry.get("run_name", entry["name"]).removesuffix("/real_time"))
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                entries[name] = entry
        elif name not in entries:
            entries[name] = entry
    return data.get("context", {}), entries


def milliseconds(entry):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry["time_unit"]]
    return entry["real_time"] * scale


def fit(points):
    """Least-squares line through (x, y); returns slope, intercept and r squared."""
    xs, ys = zip(*points)
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mean_x) ** 2 for x in xs)
    sxy = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys))
    slope = sxy / sxx
    intercept = mean_y - slope * mean_x
    total = sum((y - mean_y) ** 2 for y in ys)
    residual = sum((y - intercept - slope * x) ** 2 for x, y in zip(xs, ys))
    return slope, intercept, 1.0 - residual / total if total else 1.0


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def whole_builds(entries):
    rows = []
    for name, entry in entries.items():
        match = re.fullmatch(r"BuildMesh/(.+)/levels:(\d+)", name)
        if match:
            rows.append([match[1], match[2], f"{int(entry['particles']):,}", f"{int(entry['nodes']):,}",
                         f"{int(entry['triangles']):,}", f"{milliseconds(entry):.3f}",
                         f"{entry['allocs_per_build']:g}"])
    return table(["scene", "levels", "particles", "grid nodes", "triangles", "buildMesh ms", "allocations per build"],
                 rows)


def frames_summary(entries, before):
    """The shared frames' whole builds: before and after, and how many build in 1.0 ms or less."""
    rows, fast, total = [], 0, 0
    for name, entry in entries.items():
        match = re.fullmatch(r"BuildMesh/(.+_\d+x\d+_cell\d+)/levels:(\d+)", name)
        if not match or match[1].startswith("blob_"):
            continue
        now = milliseconds(entry)
        then = milliseconds(before[name]) if before and name in before else None
        total += 1
        fast += now <= 1.0
        rows.append([match[1], match[2], f"{now:.3f}", f"{then:.3f}" if then else "",
                     f"{then / now:.2f}x" if then else ""])
    if not rows:
        return ""
    return (table(["frame", "levels", "buildMesh ms", "before ms", "speed-up"], rows) +
            f"\n\n**{fast} of {total} frame builds take 1.0 ms or less.**")


def stage_groups(entries):
    groups = {}
    for name, entry in entries.items():
        match = re.fullmatch(r"Stage/(.+/levels:\d+)/(\w+)", name)
        if match:
            groups.setdefault(match[1], {})[match[2]] = entry
    return groups


def stage_shares(entries, before):
    sections = []
    before_groups = stage_groups(before) if before else {}
    for group, stages in stage_groups(entries).items():
        total = sum(milliseconds(stages[s]) for s in STAGES if s in stages)
        previous = before_groups.get(group, {})
        header = ["stage", "ms", "share"] + (["before ms", "speed-up"] if previous else [])
        rows = []
        for stage in STAGES + list(PARTS) + ["sum"]:
            if stage in PARTS:
                if stage not in stages:
                    continue
                now = milliseconds(stages[stage])
                then = milliseconds(previous[stage]) if stage in previous else None
                row = [PARTS[stage], f"{now:.4f}", f"{100.0 * now / total:.1f} %"]
            elif stage == "sum":
                now = total
                then = sum(milliseconds(previous[s]) for s in STAGES if s in previous) if previous else None
                row = ["**sum of stages**", f"{now:.3f}", "100 %"]
            elif stage in stages:
                now = milliseconds(stages[stage])
                then = milliseconds(previous[stage]) if stage in previous else None
                row = [stage, f"{now:.3f}", f"{100.0 * now / total:.1f} %"]
            else:
                continue
            if previous:
                row += [f"{then:.3f}", f"{then / now:.2f}x"] if then else ["", ""]
            rows.append(row)
        build = entries.get("BuildMesh/" + group)
        note = f"\n\nbuildMesh as a whole: {milliseconds(build):.3f} ms" if build else ""
        if previous and ("BuildMesh/" + group) in before and build:
            then = milliseconds(before["BuildMesh/" + group])
            note += f" (before: {then:.3f} ms, {then / milliseconds(build):.2f}x faster)"
        sections.append(f"**{group}**\n\n" + table(header, rows) + note)
    return "\n\n".join(sections)


def splat_profile(context, entries):
    """The splat on the million-particle ball against what the hardware allows."""
    profiles = {}
    for name, entry in entries.items():
        match = re.fullmatch(r"SplatProfile/(.+)/order:(\w+)", name)
        if match:
            profiles.setdefault(match[1], {})[match[2]] = entry
    if not profiles:
        return ""
    # The clock measured during the run; the context's MHz is the time-stamp
    # counter's, which the clock may exceed.
    clock = entries.get("Clock/dependent_additions")
    mhz = 1000.0 * clock["ghz"] if clock else float(context.get("mhz_per_cpu", 0) or 0)
    parts = []
    for scene, orders in profiles.items():
        rows = []
        for order, entry in orders.items():
            ms = milliseconds(entry)
            ns = 1e6 * ms / entry["splatted"]
            cycles = f"{ns * mhz / 1000.0:.0f}" if mhz else "?"
            rows.append([order, f"{ms:.3f}", f"{ns:.1f}", cycles, f"{ns / entry['disc_nodes']:.2f}",
                         f"{ns / entry['steps']:.2f}"])
        first = next(iter(orders.values()))
        steps, nodes = first["steps"], first["disc_nodes"]
        # The AVX2 kernel's step: 2 loads, 2 stores and 11 vector operations
        # (add, compare, or, multiply, subtract, and-not, add, multiply,
        # subtract, or, minimum), plus the row's broadcast; four vector pipes
        # and one 256-bit store a cycle bound it at 3 cycles. The setup per
        # particle: about 10 operations of projection and 8 of bounds (done 4
        # and 8 wide), about 25 for the disc's column and row terms.
        step_cycles = max(12 / 4, 2 / 1)
        setup_cycles = (40 + 12 + 25) / 4
        bound = steps * step_cycles + setup_cycles
        bytes_ = first["grid_bytes"]
        parts.append(
            f"**{scene}**: {int(first['splatted']):,} of {int(first['particles']):,} particles splatted; per splatted "
            f"particle {nodes:.1f} nodes inside the disc, {first['disc_rows']:.2f} rows, {steps:.2f} eight-column "
            f"steps. Grids: 2 x {bytes_ / 2 / 1024:.0f} KiB = {bytes_ / 1024:.0f} KiB.\n\n" +
            table(["order", "ms", "ns per particle", f"cycles per particle (at {mhz:.0f} MHz{', measured' if clock else ''})",
                   "ns per disc node", "ns per step"], rows) +
            f"\n\nWhat the hardware allows, per particle: {steps:.2f} steps x {step_cycles:.0f} cycles (each step "
            "2 vector loads, 2 vector stores and about 12 vector operations: 4 vector pipes, 1 vector store a cycle) "
            f"+ about {setup_cycles:.0f} cycles of setup (projection, bounds, the disc's column and row terms: about "
            f"77 operations at 4 a cycle) = **about {bound:.0f} cycles per particle**, if no branch were mispredicted "
            "and the grid lines were in L1; the row loop's varying length costs one mispredicted branch per particle "
            "(about 13 cycles on top). The sorted orders bound what any binning by rows or tiles could gain: they "
            "keep each row's lines in L1, at no binning cost.")
    return "\n\n".join(parts)


def scaling(entries):
    particles = sorted((e["particles"], milliseconds(e)) for n, e in entries.items() if n.startswith("ScaleParticles/"))
    viewports = sorted((e["nodes"], milliseconds(e), n) for n, e in entries.items() if n.startswith("ScaleViewport/"))
    parts = []
    if particles:
        rows = [[f"{int(n):,}", f"{ms:.3f}", f"{1e6 * ms / n:.1f}"] for n, ms in particles]
        parts.append("Particle count (1920 x 1080, cell size 4, levels 1):\n\n" +
                     table(["particles", "ms", "ns per particle"], rows))
        fitted = [(n, ms) for n, ms in particles if n >= FIT_MINIMUM_PARTICLES]
        if len(fitted) >= 2:
            slope, intercept, r2 = fit(fitted)
            parts.append(f"Fit over {FIT_MINIMUM_PARTICLES:,} to {int(fitted[-1][0]):,} particles: "
                         f"**{1e6 * slope:.1f} ns per particle** + {intercept:.2f} ms fixed (r² = {r2:.4f})")
    if viewports:
        rows = [[re.search(r"_(\d+x\d+)_", name)[1], f"{int(nodes):,}", f"{ms:.3f}", f"{1e6 * ms / nodes:.1f}"]
                for nodes, ms, name in viewports]
        parts.append("Viewport (1,000,000 particles, cell size 4, levels 1):\n\n" +
                     table(["viewport", "grid nodes", "ms", "ns per node"], rows))
        if len(viewports) >= 2:
            slope, intercept, r2 = fit([(nodes, ms) for nodes, ms, _ in viewports])
            parts.append(f"Fit over all viewports: **{1e6 * slope:.1f} ns per grid node** + {intercept:.2f} ms fixed "
                         f"(r² = {r2:.4f})")
    return "\n\n".join(parts)


def peer_ratios(entries, peer):
    by_scene = {}
    for name, entry in peer.items():
        match = re.fullmatch(r"Peer/(.+)/threads:(\d+)", name)
        if match:
            by_scene.setdefault(match[1], {})[int(match[2])] = milliseconds(entry)
    rows = []
    for scene, times in by_scene.items():
        ours = entries.get(f"BuildMesh/{scene}/levels:1")
        if not ours or len(times) < 2:
            continue
        one, most = times[min(times)], times[max(times)]
        ours_ms = milliseconds(ours)
        rows.append([scene, f"{int(ours['particles']):,}", f"{ours_ms:.3f}", f"{one:.1f}", f"{most:.1f}",
                     f"{one / ours_ms:.0f}x", f"{most / ours_ms:.0f}x"])
    cores = max((max(t) for t in by_scene.values()), default=0)
    return table(["scene", "particles", "buildMesh ms (levels 1)", "peer ms, 1 thread", f"peer ms, {cores} threads",
                  "ratio, 1 thread", f"ratio, {cores} threads"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("suite")
    parser.add_argument("peer", nargs="?")
    parser.add_argument("--before")
    arguments = parser.parse_args()

    context, entries = load(arguments.suite)
    before = load(arguments.before)[1] if arguments.before else None
    print(f"Run {context.get('date', '')} on {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz; times are medians of the repetitions, wall clock, one thread "
          "unless stated.\n")
    print("## Whole builds\n\n" + whole_builds(entries) + "\n")
    frames = frames_summary(entries, before)
    if frames:
        print("## The shared frames\n\n" + frames + "\n")
    print("## Stage shares\n\n" + stage_shares(entries, before) + "\n")
    profile = splat_profile(context, entries)
    if profile:
        print("## The splat, measured against what the hardware allows\n\n" + profile + "\n")
    print("## Scaling\n\n" + scaling(entries) + "\n")
    if arguments.peer:
        print("## World-space peer (OpenVDB)\n\n" + peer_ratios(entries, load(arguments.peer)[1]) + "\n")


if __name__ == "__main__":
    main()
