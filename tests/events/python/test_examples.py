"""The reader examples for third-party programs, in C++ and Python, run against a live publisher."""
import os
import subprocess
import sys
import threading
import time

import pytest

import ambrel
from conftest import DROP, RATE_25, RATE_29_97

EXAMPLES = os.environ["AMBREL_EXAMPLES"]
BUILT = os.environ["AMBREL_EXAMPLES_BUILT"]


def _print_frames_commands():
    return [[os.path.join(BUILT, "example_print_frames")],
            [sys.executable, os.path.join(EXAMPLES, "print_frames.py")]]


def _timecode_now_commands():
    return [[os.path.join(BUILT, "example_timecode_now")],
            [sys.executable, os.path.join(EXAMPLES, "timecode_now.py")]]


@pytest.mark.parametrize("command", _print_frames_commands(), ids=["C++", "Python"])
def test_print_frames_prints_each_frame_with_its_stamp(publisher, key_path, command):
    reader = subprocess.Popen(command + [key_path, "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    stop = threading.Event()

    def feed():
        # Until the reader has opened the channel and taken its three frames, push one every 20 ms.
        word = 0x00005925
        while not stop.is_set():
            publisher.push(word, time_us=1700000000000000 + word, rate=RATE_29_97, flags=DROP)
            word = ambrel.timecode_add(word, 1, 30, drop_frame=True)
            time.sleep(0.02)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        out, err = reader.communicate(timeout=20)
    finally:
        stop.set()
        feeder.join()
    assert reader.returncode == 0, err
    lines = [line.split() for line in out.splitlines()]
    assert len(lines) == 3, out
    # Three frames in a row, shown in drop-frame notation, at their rate, with the local date and time of their stamps.
    words = [int(fields[0].replace(":", "").replace(";", ""), 16) for fields in lines]
    assert all(";" in fields[0] for fields in lines), out
    assert words[1] == ambrel.timecode_add(words[0], 1, 30, drop_frame=True), out
    assert words[2] == ambrel.timecode_add(words[1], 1, 30, drop_frame=True), out
    for fields in lines:
        assert fields[1:3] == ["29.97", "fps"], out
        assert len(fields[3]) == 10 and len(fields[4]) == 15, out


@pytest.mark.parametrize("command", _timecode_now_commands(), ids=["C++", "Python"])
def test_timecode_now_prints_the_timecode(publisher, key_path, command):
    now_us = int(time.time() * 1e6)
    publisher.push(0x10000000, time_us=now_us, rate=RATE_25)
    done = subprocess.run(command + [key_path], capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    fields = done.stdout.split()
    assert fields[0].startswith("10:00:"), done.stdout
    assert "25.000" in done.stdout


@pytest.mark.parametrize("command", _timecode_now_commands() + _print_frames_commands(),
                         ids=["C++ now", "Python now", "C++ frames", "Python frames"])
def test_examples_fail_clearly_without_a_channel(key_path, command):
    done = subprocess.run(command + [key_path], capture_output=True, text=True, timeout=20)
    assert done.returncode == 1
    assert "no event channel exists" in done.stderr
