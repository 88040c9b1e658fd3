#!/usr/bin/env python3
"""The goals of ./run bench: every program writes the figures it holds to a goal as <program>.goals.json beside
its results (the C++ programs through Bench/Table.h, the Python ones through record() here); this reads them
all, prints one line per program with what it met and missed, a closing count, and draws the ratios against
their goals as goals.png in the same folder (python3-matplotlib).

Each figure is drawn as how far it is from its goal: value / goal for a figure that should be at least its
goal, goal / value for one that should be at most it, so 1 is the goal for every figure and more is better.
"""
import argparse
import glob
import json
import os
import sys


def record(path, program, goals):
    """Writes a program's goals: goals is a list of (figure, value, goal, higher is better)."""
    entries = [{"figure": figure, "value": value, "goal": goal, "better": "higher" if higher else "lower",
                "met": value >= goal if higher else value <= goal} for figure, value, goal, higher in goals]
    with open(path, "w") as out:
        json.dump({"program": program, "goals": entries}, out, indent=1)


def read(folder):
    """(program, goals) for every goals file of the folder, by program name."""
    found = []
    for path in sorted(glob.glob(os.path.join(folder, "*.goals.json"))):
        with open(path) as data:
            content = json.load(data)
        found.append((content["program"], content["goals"]))
    return found


def standing(goal):
    """The figure as a multiple of its goal, more being better; 0 for a figure that could not be measured."""
    value, target = goal["value"], goal["goal"]
    if goal["better"] == "higher":
        return value / target if target else 0.0
    return target / value if value else 0.0


def draw(programs, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    labels, values, colours = [], [], []
    for program, goals in programs:
        for goal in goals:
            sign = ">=" if goal["better"] == "higher" else "<="
            labels.append(f"{program}: {goal['figure']} = {goal['value']:.2f} (goal {sign} {goal['goal']:g})")
            values.append(standing(goal))
            colours.append("tab:green" if goal["met"] else "tab:red")
    height = max(2.5, 0.28 * len(labels) + 1.2)
    figure, axes = plt.subplots(figsize=(11, height))
    rows = range(len(labels))
    axes.barh(rows, values, color=colours)
    axes.axvline(1.0, color="black", linewidth=1)
    axes.set_yticks(list(rows))
    axes.set_yticklabels(labels, fontsize=7)
    axes.invert_yaxis()
    axes.set_xscale("log")
    axes.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda value, _: f"{value:g}"))
    axes.set_xlabel("figure as a multiple of its goal (1 = the goal; right of the line: met)")
    met = colours.count("tab:green")
    axes.set_title(f"./run bench: {met} of {len(labels)} goals met")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="the results folder (build/bench/results)")
    args = parser.parse_args()
    programs = read(args.folder)
    if not programs:
        print(f"bench: no goals in {args.folder}", file=sys.stderr)
        return 1
    total = met = 0
    missed = []
    for program, goals in programs:
        good = [goal for goal in goals if goal["met"]]
        total += len(goals)
        met += len(good)
        line = f"  {program}: {len(good)} of {len(goals)} goals met"
        misses = [f"{goal['figure']} {goal['value']:.2f}" for goal in goals if not goal["met"]]
        if misses:
            line += "; missed: " + ", ".join(misses)
        missed += [f"{program} {goal['figure']}" for goal in goals if not goal["met"]]
        print(line)
    picture = os.path.join(args.folder, "goals.png")
    draw(programs, picture)
    print(f"bench: {met} of {total} goals met; the picture of the ratios against their goals is {picture}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
