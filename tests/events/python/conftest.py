"""Fixtures of the Python tests: a key file in its own directory, and a publisher on it through the client library."""
import ctypes
import os
import shutil
import tempfile

import pytest

import ambrel

_lib = ambrel._lib
_lib.ltc_client_events_map_publisher.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                                 ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p, ctypes.c_size_t]
_lib.ltc_client_events_push.argtypes = [ctypes.c_void_p, ctypes.POINTER(ambrel._CEvent)]
_lib.ltc_client_events_remove.argtypes = [ctypes.c_void_p]
_lib.ltc_client_events_unmap.argtypes = [ctypes.c_void_p]
_lib.time_mono_ns.restype = ctypes.c_int64

RATE_25, RATE_29_97 = 2, 3
DROP, REVERSE, PRESENT = 0x01, 0x04, 0x80


class Publisher:
    """The publisher's side of a segment, as ambreld drives it."""

    def __init__(self, path):
        self.path = path
        self.seg = ctypes.c_void_p()
        rc = _lib.ltc_client_events_map_publisher(path.encode(), 0o666, -1, ctypes.byref(self.seg), None, 0)
        assert rc in (0, 17), rc

    def push(self, word, time_us=None, rate=0, flags=0, mono_ns=None):
        e = ambrel._CEvent()
        e.time_us = time_us if time_us is not None else _lib.time_now_us()
        e.timecode = word
        e.reserved[0] = rate
        e.reserved[1] = flags | (PRESENT if rate or flags else 0)
        e.mono_ns = mono_ns if mono_ns is not None else _lib.time_mono_ns()
        assert _lib.ltc_client_events_push(self.seg, ctypes.byref(e)) == 0

    def remove(self):
        assert _lib.ltc_client_events_remove(self.seg) == 0
        self.seg = None

    def close(self):
        if self.seg:
            _lib.ltc_client_events_remove(self.seg)
            self.seg = None


@pytest.fixture
def key_path():
    directory = tempfile.mkdtemp(prefix="ambrel_py_")
    path = os.path.join(directory, "key")
    open(path, "w").close()
    yield path
    shutil.rmtree(directory)


@pytest.fixture
def publisher(key_path):
    pub = Publisher(key_path)
    yield pub
    pub.close()
