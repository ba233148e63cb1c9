#!/usr/bin/env python3
"""Tables of the speed figures that are read as ratios, from Google Benchmark's JSON output.

    figure_tables.py step STEP_JSON...     decoder step beside memory read, per thread count
    figure_tables.py encoder ENCODER_JSON  encoder window, reduced beside single precision
    figure_tables.py markup MARKUP_JSON    markup with the multilingual beside the English vocabulary
    figure_tables.py portable KERNELS_JSON...  kernels and decoding of the portable build beside a
                                           native one (files named
                                           kernels-{portable,native}-{all,one,decoding}-N.json)

The decoder step and portable tables take the fastest repetition of each benchmark (the portable
one its median as well), the others the median.
"""

import json
import re
import statistics
import sys

MODELS = ("tiny", "base", "small")
MILLISECONDS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def medians(path):
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    return [run for run in runs if run.get("aggregate_name") == "median"]


def fastest(path):
    """Each benchmark's fastest repetition."""
    with open(path, encoding="utf-8") as f:
        runs = json.load(f)["benchmarks"]
    best = {}
    for run in runs:
        if run.get("run_type") == "iteration" and (
                run["run_name"] not in best
                or run["real_time"] < best[run["run_name"]]["real_time"]):
            best[run["run_name"]] = run
    return best.values()


def step(paths):
    # The fastest repetition of each side: on a machine shared with others, a burst of their load
    # slows a few repetitions of one side or the other by up to half, which moves medians of so
    # few repetitions as much; the least disturbed run of each is what the machine gives.
    rows = {}
    for path in paths:
        threads = int(re.search(r"(\d+)\.json$", path).group(1))
        for run in fastest(path):
            row = rows.setdefault((run["label"].split()[0], threads), {})
            if run["run_name"].startswith("BM_ReadDecoderWeights"):
                row["read"] = run["bytes_per_second"] / 1e9
            else:
                row["step"] = run["GB/s"]
                row["ms"] = run["real_time"] / 1e3
                row["all"] = (run["weight MB"] + run["cache MB"]) / row["ms"]
    # step/read counts the weights alone, as the goal does; all/read counts every byte the step
    # reads (its caches too), which is what its time is made of.
    print(f"{'model':6} {'threads':>7} {'read GB/s':>10} {'step GB/s':>10} {'step ms':>8}"
          f" {'step/read':>10}  {'goal':7} {'all/read':>8}")
    for model in MODELS:
        for threads in sorted(t for m, t in rows if m == model):
            row = rows[(model, threads)]
            if "read" in row and "step" in row:
                goal = "0.75" if threads == 1 else "0.70"
                print(f"{model:6} {threads:7} {row['read']:10.1f} {row['step']:10.1f}"
                      f" {row['ms']:8.2f} {row['step'] / row['read']:10.2f}  >= {goal}"
                      f" {row['all'] / row['read']:8.2f}")


def encoder(path):
    times = {}
    for run in medians(path):
        model, arithmetic = run["label"].split()
        times.setdefault(model, {})[arithmetic] = run["real_time"]
    print(f"{'model':6} {'single ms':>10} {'bfloat16 ms':>12} {'bfloat16/single':>16}  goal")
    for model in MODELS:
        t = times.get(model, {})
        if "single" not in t:
            continue
        if "bfloat16" not in t:
            print(f"{model:6} {t['single']:10.0f}  (no bfloat16 dot products on this processor)")
            continue
        print(f"{model:6} {t['single']:10.0f} {t['bfloat16']:12.0f}"
              f" {t['bfloat16'] / t['single']:16.2f}  <= 0.6")


def markup(path):
    times = {run["run_name"].removeprefix("BM_EncodeMarkupWhisper"): run["cpu_time"]
             for run in medians(path)}
    english, multilingual = times["English"], times["Multilingual"]
    print(f'"<div>" x 200: English {english:.0f} us, multilingual {multilingual:.0f} us,'
          f" multilingual/English {multilingual / english:.2f} (goal <= 2)")


def portable(paths):
    # Every repetition of each side over every file: the two builds run in turn, several times,
    # on a machine others share. The fastest run of each is what the machine gives, as for the
    # decoder step; the medians show whether one side was only luckier.
    times = {}
    for path in paths:
        side = re.search(r"kernels-(portable|native)-\w+-\d+\.json$", path).group(1)
        with open(path, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
        for run in runs:
            if run.get("run_type") != "iteration":
                continue
            name = run["run_name"]
            if name.startswith("BM_Mel"):
                figure = "mel"
            elif name.startswith("BM_FilterAndSample"):
                figure = "token filters and sampler"
            elif name.startswith("BM_DecodeWindow"):
                figure = "decoding window, tiny"
            elif name.startswith("BM_Encoder"):
                figure = "encoder " + run["label"]
            else:
                figure = "decoder step " + run["label"]
            ms = run["real_time"] * MILLISECONDS[run["time_unit"]]
            times.setdefault((figure, side), []).append(ms)
    print(f"{'figure':28} {'native ms':>10} {'portable ms':>12} {'portable/native':>16}"
          f" {'median ratio':>13}  goal")
    for figure in sorted({figure for figure, _ in times}):
        native, port = times.get((figure, "native")), times.get((figure, "portable"))
        if native is None or port is None:
            continue
        ratio = min(port) / min(native)
        median = statistics.median(port) / statistics.median(native)
        print(f"{figure:28} {min(native):10.2f} {min(port):12.2f} {ratio:16.2f} {median:13.2f}"
              f"  <= 1.10")


if __name__ == "__main__":
    kind, files = sys.argv[1], sys.argv[2:]
    {"step": lambda: step(files), "encoder": lambda: encoder(files[0]),
     "markup": lambda: markup(files[0]), "portable": lambda: portable(files)}[kind]()
