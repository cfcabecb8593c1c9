"""The reader examples for third-party programs, in C and Python, run against a live publisher."""
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import DROP, RATE_25, RATE_29_97

EXAMPLES = os.environ["AMBREL_EXAMPLES"]
BUILT = os.environ["AMBREL_EXAMPLES_BUILT"]


def _print_frames_commands():
    return [[os.path.join(BUILT, "example_print_frames")],
            [sys.executable, os.path.join(EXAMPLES, "print_frames.py")]]


def _timecode_now_commands():
    return [[os.path.join(BUILT, "example_timecode_now")],
            [sys.executable, os.path.join(EXAMPLES, "timecode_now.py")]]


@pytest.mark.parametrize("command", _print_frames_commands(), ids=["C", "Python"])
def test_print_frames_prints_each_frame_with_its_stamp(publisher, key_path, command):
    reader = subprocess.Popen(command + [key_path, "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = threading.Event()

    def feed():
        # Until the reader has opened the channel and taken its three frames, push one every 20 ms.
        word = 0x00005925
        while not stop.is_set():
            publisher.push(word, time_us=1700000000000000 + word, rate=RATE_29_97, flags=DROP)
            word += 1
            time.sleep(0.02)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        out, err = reader.communicate(timeout=20)
    finally:
        stop.set()
        feeder.join()
    assert reader.returncode == 0, err
    lines = out.splitlines()
    assert len(lines) == 3, out
    first = lines[0].split()
    assert first[0].startswith("00:00:59;2") or first[0].startswith("00:00:59;")
    assert first[1:3] == ["29.97", "fps"]
    # The stamp: local date and time with microseconds.
    assert len(first[3]) == 10 and len(first[4]) == 15


@pytest.mark.parametrize("command", _timecode_now_commands(), ids=["C", "Python"])
def test_timecode_now_prints_the_timecode(publisher, key_path, command):
    now_us = int(time.time() * 1e6)
    publisher.push(0x10000000, time_us=now_us, rate=RATE_25)
    done = subprocess.run(command + [key_path], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    fields = done.stdout.split()
    assert fields[0].startswith("10:00:"), done.stdout
    assert "25.000" in done.stdout


@pytest.mark.parametrize("command", _timecode_now_commands() + _print_frames_commands(),
                         ids=["C now", "Python now", "C frames", "Python frames"])
def test_examples_fail_clearly_without_a_channel(key_path, command):
    done = subprocess.run(command + [key_path], capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert "no event channel exists" in done.stderr
