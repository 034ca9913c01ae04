#!/usr/bin/python3
"""Opening the dashboard window on a stored one-second day beside `wc -l` of
the same file, the yardstick timed outside the benchmark's process (a program
started from a process holding hundreds of megabytes starts slower).

    dashboard_window_ratio.py BENCH [OTHER_BENCH ...] [--rounds N]

Each BENCH is a bench_dashboard_window binary (this build's, and, to compare,
one of another build). Every round runs `wc -l` five times and then each
binary once, in turn, so that a busy machine weighs on all alike. Printed per
binary: the median time until the content page is painted, the model's load
alone, the peak resident size of the whole run (of /usr/bin/time), and the
ratio of the window's time to the median `wc -l`.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

DAY = "2024-03-07"


def wc_lines(path):
    start = time.perf_counter()
    out = subprocess.run(["/usr/bin/wc", "-l", path], capture_output=True, text=True, check=True).stdout
    elapsed = (time.perf_counter() - start) * 1000
    if int(out.split()[0]) != 86400:
        sys.exit(f"wc -l counts {out.split()[0]} lines in {path}")
    return elapsed


def run_bench(binary, day_dir):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TAVRO_BENCH_DAY_DIR=day_dir)
    with tempfile.NamedTemporaryFile(suffix=".json") as report, tempfile.NamedTemporaryFile(suffix=".time") as usage:
        subprocess.run(["/usr/bin/time", "-v", "-o", usage.name, binary,
                        # Builds whose bench still times `wc -l` itself write their day there first.
                        "--benchmark_filter=BM_DayFile_WcLines|BM_ViewModelLoadOnly|BM_OpenDashboardWindow",
                        "--benchmark_out_format=json", "--benchmark_out=" + report.name],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(open(report.name))
        peak_kb = next(int(line.split(":")[1]) for line in open(usage.name) if "Maximum resident" in line)
    figures = {"peak_rss_MB": peak_kb / 1024}
    for b in data["benchmarks"]:
        if b["name"].startswith("BM_ViewModelLoadOnly"):
            figures["model_only_ms"] = b["real_time"]
        elif b["name"].startswith("BM_OpenDashboardWindow"):
            for key in ("content_painted_ms", "model_loaded_ms", "longest_stall_ms", "shown_peak_rss_MB"):
                if key in b:
                    figures[key] = b[key]
    return figures


def main():
    args = sys.argv[1:]
    rounds = 5
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        sys.exit(__doc__)
    binaries = [os.path.abspath(a) for a in args]
    with tempfile.TemporaryDirectory(prefix="tavro-window-ratio.") as day_dir:
        # The day is written once, by the first binary (every build writes the same day).
        run_bench(binaries[0], day_dir)
        path = os.path.join(day_dir, "Tavro Endpoint", "metrics", f"metrics-{DAY}.jsonl")
        wc, results = [], {b: [] for b in binaries}
        for r in range(rounds):
            wc.append(statistics.median(wc_lines(path) for _ in range(5)))
            for b in binaries:
                results[b].append(run_bench(b, day_dir))
            print(f"round {r + 1}: wc -l {wc[-1]:.0f} ms; " +
                  "; ".join(f"{os.path.basename(os.path.dirname(os.path.dirname(b)))} "
                            f"{results[b][-1].get('content_painted_ms', float('nan')):.0f} ms" for b in binaries),
                  flush=True)
        yard = statistics.median(wc)
        print(f"\nwc -l of the day file ({os.path.getsize(path) / 1e6:.0f} MB), outside the benchmark: {yard:.0f} ms")
        for b in binaries:
            rows = results[b]
            med = lambda k: statistics.median(x[k] for x in rows if k in x) if any(k in x for x in rows) else float("nan")
            painted = med("content_painted_ms")
            print(f"{b}\n  content painted {painted:.0f} ms ({painted / yard:.2f}x wc -l), "
                  f"model loaded {med('model_loaded_ms'):.0f} ms, model only {med('model_only_ms'):.0f} ms, "
                  f"longest stall {med('longest_stall_ms'):.0f} ms, peak RSS {max(x['peak_rss_MB'] for x in rows):.0f} MB"
                  + (f", peak while shown {max(x['shown_peak_rss_MB'] for x in rows if 'shown_peak_rss_MB' in x):.0f} MB"
                     if any('shown_peak_rss_MB' in x for x in rows) else ""))


if __name__ == "__main__":
    main()
