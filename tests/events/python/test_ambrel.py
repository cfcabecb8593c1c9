"""Tests of the Python module ambrel against a real segment: opening, waiting, the newest events, the timecode at an
instant, following the segment's removal, signals, and how the module finds its library."""
import ctypes
import errno
import os
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import ambrel
from conftest import DROP, RATE_25, RATE_29_97, REVERSE, Publisher


def test_open_fails_clearly_and_creates_nothing(key_path):
    with pytest.raises(FileNotFoundError):
        ambrel.Events(key_path + ".typo")
    with pytest.raises(OSError) as info:
        ambrel.Events(key_path)
    assert info.value.errno == errno.ENXIO
    assert "ambreld" in info.value.strerror
    # Still nothing there: a second attempt fails the same way.
    with pytest.raises(OSError) as again:
        ambrel.Events(key_path)
    assert again.value.errno == errno.ENXIO


def test_wait_returns_each_event_once_in_order_with_its_facts(publisher, key_path):
    publisher.push(0x01000000)  # before the open: not returned
    with ambrel.Events(key_path) as events:
        assert events.wait(timeout=0) is None
        publisher.push(0x00005929, rate=RATE_29_97, flags=DROP)
        publisher.push(0x00010002, rate=RATE_29_97, flags=DROP)
        publisher.push(0x10000000, rate=RATE_25, flags=REVERSE)
        publisher.push(0x10000001)
        first, second, third, fourth = (events.wait(timeout=1) for _ in range(4))
        assert events.wait(timeout=0) is None
    assert (first.timecode, first.text, second.text) == (0x00005929, "00:00:59;29", "00:01:00;02")
    assert first.rate == pytest.approx(29.97, abs=0.001) and first.drop_frame and not first.reverse
    assert third.text == "10:00:00:00" and third.rate == 25.0 and third.reverse and not third.drop_frame
    assert fourth.rate is None and not fourth.facts_present
    assert second.seq == (first.seq + 2) % 65536
    assert first.time_us > 0 and first.mono_ns > 0


def test_wait_sleeps_without_polling_and_wakes_for_a_push_from_another_process(publisher, key_path):
    with ambrel.Events(key_path) as events:
        cpu_before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.monotonic()
        assert events.wait(timeout=0.5) is None
        took = time.monotonic() - start
        cpu_after = resource.getrusage(resource.RUSAGE_SELF)
        assert 0.45 <= took < 3.0
        cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
        assert cpu < 0.05, "a sleeping wait used %.3f s of CPU" % cpu

        pusher = subprocess.Popen([sys.executable, "-c", (
            "import sys, time; sys.path[:0] = %r; import conftest; time.sleep(0.2); "
            "conftest.Publisher(%r).push(0x02000000)") % (sys.path[:3], key_path)])
        event = events.wait(timeout=10)
        assert pusher.wait(timeout=10) == 0
        assert event is not None and event.timecode == 0x02000000


def test_newest_copies_the_newest_first(publisher, key_path):
    with ambrel.Events(key_path) as events:
        assert events.newest() == []
        for word in range(1, 6):
            publisher.push(word)
        newest = events.newest(3)
        assert [e.timecode for e in newest] == [5, 4, 3]
        assert len(events.newest()) == 5
        with pytest.raises(ValueError):
            events.newest(0)
        assert events.wait(timeout=0).timecode == 1, "newest does not move the place of wait"


def test_timecode_at_follows_drop_frame_counting(publisher, key_path):
    stamp = ambrel._lib.time_now_us() - 5000000  # a frame of a few seconds ago
    publisher.push(0x00095929, time_us=stamp, rate=RATE_29_97, flags=DROP,
                   mono_ns=ambrel._lib.time_mono_ns() - 5000000000)
    with ambrel.Events(key_path) as events:
        at = events.timecode_at(stamp)
        assert at.text == "00:10:00;00" and at.drop_frame and at.rate_from_facts
        assert events.timecode_at(stamp + 33367).text == "00:10:00;01"
        assert events.timecode_at(stamp - 40000).text == "00:09:59;28"  # before the word's own frame
        now = events.timecode_at()
        assert now.age_us > 0 and 0 <= now.frame_phase < 1


def test_timecode_at_refuses_stamps_that_cannot_be(publisher, key_path):
    publisher.push(0x10000000, time_us=-1, rate=RATE_25)
    with ambrel.Events(key_path) as events:
        with pytest.raises(OSError) as info:
            events.timecode_at()
        assert info.value.errno == errno.EBADMSG


def test_a_damaged_ring_is_told_once_then_the_wait_sleeps_until_the_next_push(publisher, key_path):
    with ambrel.Events(key_path) as events:
        publisher.push(0x01)
        assert events.wait(timeout=1).timecode == 0x01
        # Sane events whose push numbers are all 0, as a publisher that does not number its pushes leaves them.
        ring = (ambrel._CEvent * 128).from_address(publisher.seg.value)
        for k in range(128):
            ring[k].timecode = 0x0E000000 + k
            ring[k].reserved[2] = ring[k].reserved[3] = 0
        with pytest.raises(OSError) as info:
            events.wait(timeout=1)
        assert info.value.errno == errno.EBADMSG
        cpu_before = resource.getrusage(resource.RUSAGE_SELF)
        assert events.wait(timeout=0.5) is None
        cpu_after = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
        assert cpu < 0.1, "a wait on a damaged ring used %.3f s of CPU" % cpu
        publisher.push(0x02)
        assert events.wait(timeout=1).timecode == 0x02
        assert events.stats["delivered"] == 2


def test_format_stamp_shows_the_local_date_or_none():
    assert ambrel.format_stamp(0) == time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(0)) + ".000000"
    assert ambrel.format_stamp(1700000000123456).endswith(".123456")
    for stamp in (-1, -2**63, 2**63 - 1, 253402300800000000):  # before the epoch, the extremes, the year 10000
        assert ambrel.format_stamp(stamp) is None


def test_timecode_at_without_events_is_none(publisher, key_path):
    with ambrel.Events(key_path) as events:
        assert events.timecode_at() is None


def test_follows_the_segment_to_its_successor(publisher, key_path):
    with ambrel.Events(key_path) as events:
        publisher.push(0x01)
        assert events.wait(timeout=1).timecode == 0x01
        publisher.remove()
        fresh = []

        def make_fresh():
            time.sleep(0.2)
            pub = Publisher(key_path)
            pub.push(0x65)
            fresh.append(pub)

        maker = threading.Thread(target=make_fresh)
        maker.start()
        event = events.wait(timeout=10)
        maker.join()
        assert event is not None and event.timecode == 0x65
        assert events.stats["reopened"] == 1
        fresh[0].close()


def test_ctrl_c_ends_a_wait_without_timeout(publisher, key_path):
    with ambrel.Events(key_path) as events:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            events.wait()
        timer.join()
        assert time.monotonic() - start < 5


def test_closed_events_refuse_calls(publisher, key_path):
    events = ambrel.Events(key_path)
    events.close()
    events.close()
    with pytest.raises(ValueError):
        events.wait(timeout=0)


def test_format_and_add():
    assert ambrel.format_timecode(0x01020304) == "01:02:03:04"
    assert ambrel.format_timecode(0x01020304, drop_frame=True) == "01:02:03;04"
    assert ambrel.timecode_add(0x00005929, 1, 30, drop_frame=True) == 0x00010002
    assert ambrel.timecode_add(0x00000000, -1, 25) == 0x23595924
    with pytest.raises(ValueError):
        ambrel.timecode_add(0x00000099, 0, 25)


def _import_in_child(env, extra_path):
    code = "import ambrel; print(ambrel.library_path)"
    env = dict(env, PYTHONPATH=extra_path, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=30)


def test_finds_its_library_beside_itself_or_by_its_soname(tmp_path):
    library = os.environ["AMBREL_LIBRARY"]
    package = os.path.dirname(ambrel.__file__)
    env = {k: v for k, v in os.environ.items() if k not in ("AMBREL_LIBRARY", "LD_LIBRARY_PATH")}

    beside = tmp_path / "beside"
    shutil.copytree(package, beside / "ambrel")
    shutil.copy(library, beside / "ambrel" / "libambrel.so.1")
    found = _import_in_child(env, str(beside))
    assert found.returncode == 0, found.stderr
    assert found.stdout.strip() == str(beside / "ambrel" / "libambrel.so.1")

    bare = tmp_path / "bare"
    shutil.copytree(package, bare / "ambrel")
    missing = _import_in_child(env, str(bare))
    assert missing.returncode != 0 and "AMBREL_LIBRARY" in missing.stderr

    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(library, libdir / "libambrel.so.1")
    by_soname = _import_in_child(dict(env, LD_LIBRARY_PATH=str(libdir)), str(bare))
    assert by_soname.returncode == 0, by_soname.stderr
    assert by_soname.stdout.strip() == "libambrel.so.1"


def _remove_health_record(path):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
    libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    key = libc.ftok(path.encode(), 78)
    seg_id = libc.shmget(key, 0, 0)
    if seg_id >= 0:
        libc.shmctl(seg_id, 0, None)  # IPC_RMID


def test_health_gives_the_record_with_rate_names_unknown_figures_and_staleness(publisher, key_path):
    lib = ambrel._lib
    lib.ltc_health_map_publisher.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)]
    lib.ltc_health_publish.argtypes = [ctypes.c_void_p, ctypes.POINTER(ambrel._CHealth)]
    with ambrel.Events(key_path) as events:
        with pytest.raises(OSError) as missing:
            events.health()
        assert missing.value.errno == errno.ENXIO
        seg = ctypes.c_void_p()
        assert lib.ltc_health_map_publisher(key_path.encode(), 0o644, -1, ctypes.byref(seg)) == 0
        try:
            with pytest.raises(OSError) as unwritten:
                events.health()
            assert unwritten.value.errno == errno.ENODATA
            raw = ambrel._CHealth()
            raw.updated_mono_ns = lib.time_mono_ns()
            raw.online, raw.rate, raw.timecode, raw.user_bits = 1, 5, 0x01000000, 0x12345678
            raw.last_frame_age_us = 40000
            raw.level_peak_dbfs, raw.level_rms_dbfs, raw.snr_db = -14.7, -14.8, 60.0
            raw.ltc_speed_ppm, raw.card_ppm, raw.jitter_us = float("nan"), 12.5, 7.0
            raw.frames_decoded, raw.frames_missed, raw.reopens = 500, 3, 1
            raw.user_bits_count = 2
            raw.user_bits_newest[0].push_seq, raw.user_bits_newest[0].timecode = 10, 0x01000000
            raw.user_bits_newest[0].user_bits = 0x12345678
            raw.user_bits_newest[1].push_seq, raw.user_bits_newest[1].timecode = 8, 0x00595924
            assert lib.ltc_health_publish(seg, ctypes.byref(raw)) == 0
            health = events.health()
            assert not health.stale and health.online
            assert health.rate == "23.976" and abs(health.fps - 24000 / 1001) < 1e-9
            assert health.text == "01:00:00:00"
            assert health.ltc_speed_ppm is None, "NaN: not known yet"
            assert (health.level_peak_dbfs, health.card_ppm, health.frames_missed, health.reopens) == (-14.7, 12.5, 3, 1)
            assert health.user_bits_newest == [(10, 0x01000000, 0x12345678), (8, 0x00595924, 0)]
            assert health.as_dict()["frames_decoded"] == 500
            raw.rate = 6
            raw.updated_mono_ns -= 4000000000
            assert lib.ltc_health_publish(seg, ctypes.byref(raw)) == 0
            health = events.health()
            assert health.stale and health.rate == "29.97ndf"
        finally:
            _remove_health_record(key_path)
