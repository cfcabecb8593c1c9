"""Checks a running ambreld's health figures as three readers see them: the Python module, `ambrelmon --status --json` and
the metrics file parsed with Prometheus's own text-format parser. Each source must show the truth given on the command
line within its tolerance. Prints one line per failed check and exits with 1 when any failed, 0 otherwise.

    health_check.py SHARE AMBRELMON METRICS_FILE LEVEL_DBFS SPEED_PPM MISSED REOPENS RATE USER_BITS [--no-module]
"""

import json
import math
import subprocess
import sys

from prometheus_client.parser import text_string_to_metric_families

LEVEL_TOLERANCE_DB = 0.5
SPEED_TOLERANCE_PPM = 2.0

failures = []


def check(source, name, value, expected, tolerance=None):
    if value is None:
        ok = False
    elif tolerance is None:
        ok = value == expected
    else:
        ok = abs(value - expected) <= tolerance
    if not ok:
        failures.append("%s: %s is %r, expected %r%s" % (source, name, value, expected,
                                                          "" if tolerance is None else " +- %g" % tolerance))


def check_figures(source, figures, truth):
    check(source, "level_peak_dbfs", figures["level_peak_dbfs"], truth["level"], LEVEL_TOLERANCE_DB)
    check(source, "level_rms_dbfs", figures["level_rms_dbfs"], truth["level"], LEVEL_TOLERANCE_DB)
    check(source, "ltc_speed_ppm", figures["ltc_speed_ppm"], truth["speed"], SPEED_TOLERANCE_PPM)
    check(source, "frames_missed", figures["frames_missed"], truth["missed"])
    check(source, "reopens", figures["reopens"], truth["reopens"])
    check(source, "label_jumps", figures["label_jumps"], 0)
    check(source, "online", figures["online"], True)


def from_module(share, truth):
    import ambrel
    with ambrel.Events(share) as events:
        health = events.health()
    figures = health.as_dict()
    check("python", "stale", health.stale, False)
    check("python", "rate", health.rate, truth["rate"])
    check("python", "user_bits", health.user_bits, truth["user_bits"])
    check_figures("python", figures, truth)
    if not health.user_bits_newest or any(u[2] != truth["user_bits"] for u in health.user_bits_newest):
        failures.append("python: user_bits_newest %r" % (health.user_bits_newest[:3],))


def from_ambrelmon(ambrelmon, share, truth):
    proc = subprocess.Popen([ambrelmon, "--status", "--json", share], stdout=subprocess.PIPE, text=True)
    lines = [proc.stdout.readline(), proc.stdout.readline()]
    proc.terminate()
    proc.wait(timeout=10)
    objects = [json.loads(line) for line in lines if line.strip()]
    if len(objects) != 2:
        failures.append("ambrelmon: %d JSON lines instead of 2" % len(objects))
        return
    gap = (objects[1]["time_us"] - objects[0]["time_us"]) / 1e6
    if not 0.5 <= gap <= 1.5:
        failures.append("ambrelmon: records %.3f s apart, not about a second" % gap)
    figures = objects[1]
    check("ambrelmon", "rate", figures["rate"], truth["rate"])
    check("ambrelmon", "user_bits", int(figures["user_bits"], 16), truth["user_bits"])
    check_figures("ambrelmon", figures, truth)


def from_metrics(path, truth):
    with open(path) as f:
        text = f.read()
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[sample.name] = sample.value
    figures = {
        "level_peak_dbfs": samples.get("ambrel_level_peak_dbfs"),
        "level_rms_dbfs": samples.get("ambrel_level_rms_dbfs"),
        "ltc_speed_ppm": samples.get("ambrel_ltc_speed_ppm"),
        "frames_missed": samples.get("ambrel_frames_missed_total"),
        "reopens": samples.get("ambrel_reopens_total"),
        "label_jumps": samples.get("ambrel_label_jumps_total"),
        "online": samples.get("ambrel_online") == 1,
    }
    check_figures("metrics", figures, truth)
    fps = samples.get("ambrel_frame_rate_fps")
    if fps is None or math.isnan(fps) or abs(fps - {"24": 24, "25": 25, "30": 30}.get(truth["rate"], 0)) > 1e-6:
        failures.append("metrics: ambrel_frame_rate_fps is %r for rate %s" % (fps, truth["rate"]))
    if samples.get("ambrel_frames_decoded_total", 0) <= 0:
        failures.append("metrics: no frames decoded")


def main(argv):
    share, ambrelmon, metrics = argv[1:4]
    truth = {"level": float(argv[4]), "speed": float(argv[5]), "missed": int(argv[6]), "reopens": int(argv[7]),
             "rate": argv[8], "user_bits": int(argv[9], 16)}
    if "--no-module" not in argv:
        from_module(share, truth)
    from_ambrelmon(ambrelmon, share, truth)
    from_metrics(metrics, truth)
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
