#!/usr/bin/python3
"""Writes stored days for looking at the dashboard: one real sample line of
this machine (tavro-sample's output, on standard input) repeated every 30
seconds over each day, with its figures moved along a working day.

    tavro-sample | sample_days.py METRICS_FOLDER 2024-03-05 2024-03-06 2024-03-07
"""
import copy
import json
import math
import os
import random
import sys


def day_lines(base, day, interval=30):
    rng = random.Random(day)
    for i in range(0, 86400, interval):
        hour = i / 3600
        work = 1.0 if 8 < hour < 18 else 0.15
        spike = math.exp(-((hour - 14.2) / 0.25) ** 2)
        s = copy.deepcopy(base)
        s["timestamp"] = "%sT%02d:%02d:%02d.000+01:00" % (day, i // 3600, i // 60 % 60, i % 60)
        cpu = s.setdefault("cpu", {})
        user = min(95.0, 4 + 22 * work * (0.6 + 0.4 * math.sin(hour * 1.7)) + 60 * spike + 6 * rng.random())
        system = min(100 - user, 2 + 6 * work + 15 * spike + 3 * rng.random())
        cpu["cpu_user"], cpu["cpu_sys"] = round(user, 1), round(system, 1)
        cpu["cpu_idle"] = round(100 - user - system, 1)
        mem = s.setdefault("memory", {})
        total = mem.get("mem_total_mb", 16384)
        mem["mem_active_mb"] = round(total * (0.25 + 0.2 * work + 0.1 * spike + 0.02 * rng.random()), 1)
        level = 4 if spike > 0.5 else (2 if work > 0.5 and rng.random() > 0.95 else 1)
        mem["memory_pressure_level"] = level
        mem["memory_pressure"] = {1: "normal", 2: "warning", 4: "critical"}[level]
        disk = s.setdefault("disk", {})
        disk["disk_kb_read_sec"] = round(150 * work + 40 * rng.random(), 1)
        disk["disk_kb_write_sec"] = round(90 * work + 30 * rng.random(), 1)
        net = s.setdefault("network", {})
        net["net_bytes_in"] = int((0.3 + 6 * work * rng.random() + 25 * spike) * 1024 * 1024)
        net["net_bytes_out"] = int((0.1 + 1.5 * work * rng.random()) * 1024 * 1024)
        if "system" in s and i % 1800:
            del s["system"]  # the system record rides on some samples only
        elif "system" in s:
            s["system"]["uptime_seconds"] = 3600 * 30 + i
        yield json.dumps(s, separators=(",", ":"))


def main():
    folder, days = sys.argv[1], sys.argv[2:]
    base = json.loads(sys.stdin.readline())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for day in days:
        path = os.path.join(folder, "metrics-%s.jsonl" % day)
        with open(path, "w") as out:
            for line in day_lines(base, day):
                out.write(line + "\n")
        os.chmod(path, 0o600)
        print(path)


if __name__ == "__main__":
    main()
