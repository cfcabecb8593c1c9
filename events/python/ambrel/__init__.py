"""ambrel: read the LTC timecode events that ambreld publishes.

Standard library only: ctypes over the client library libambrel.so.1, found through the environment variable
AMBREL_LIBRARY (a path, for a build tree), next to this file, or by its SONAME once installed.

    import ambrel
    with ambrel.Events("/run/ambrel/ltc") as events:
        while True:
            event = events.wait(timeout=1.0)     # the next event, each once and in order; None on timeout
            if event is not None:
                print(event.text, event.rate, event.time_us)
        print(events.timecode_at().text)         # the timecode now

Waiting sleeps in the kernel until the publisher's next push (no polling) and is ended by signals such as Ctrl-C.
Events.health() gives the daemon's health record: presence, rate, level, speeds, counters and the newest frames' user
bits. Errors are raised as OSError with the errno of the failure (FileNotFoundError for a path that does not exist; errno
ENXIO when no event channel exists for the path yet; EBADMSG when the channel holds damaged events, which a wait tells
once before it goes on with the next push; EBUSY when a push under way does not finish, as in a jammed channel).
"""

import ctypes
import errno
import os
import time

__all__ = ["Events", "Event", "Timecode", "Health", "format_timecode", "format_stamp", "timecode_add", "library_path"]

_SONAME = "libambrel.so.1"

# Rate codes and flags of the frame facts (ltc_events.h).
_RATES = {1: 24.0, 2: 25.0, 3: 30000.0 / 1001.0, 4: 30.0}
_FACTS_DROP_FRAME = 0x01
_FACTS_COLOR_FRAME = 0x02
_FACTS_REVERSE = 0x04
_FACTS_PRESENT = 0x80


class _CEvent(ctypes.Structure):
    _fields_ = [("time_us", ctypes.c_int64), ("timecode", ctypes.c_uint32), ("reserved", ctypes.c_uint8 * 4),
                ("mono_ns", ctypes.c_int64)]


class _CTime(ctypes.Structure):
    _fields_ = [("timecode", ctypes.c_uint32), ("frame_phase", ctypes.c_double), ("drop_frame", ctypes.c_int),
                ("reverse", ctypes.c_int), ("fps", ctypes.c_double), ("rate_from_facts", ctypes.c_int),
                ("event_time_us", ctypes.c_int64), ("age_us", ctypes.c_int64)]


# Rate codes of the health record (timecode_rates.h): the facts' codes and the two told apart by their speed.
_RATE_NAMES = {1: ("24", 24.0), 2: ("25", 25.0), 3: ("29.97", 30000.0 / 1001.0), 4: ("30", 30.0),
               5: ("23.976", 24000.0 / 1001.0), 6: ("29.97ndf", 30000.0 / 1001.0)}


class _CUserBits(ctypes.Structure):
    _fields_ = [("user_bits", ctypes.c_uint32), ("timecode", ctypes.c_uint32), ("push_seq", ctypes.c_uint16),
                ("reserved1", ctypes.c_uint16), ("reserved2", ctypes.c_uint32)]


class _CHealth(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32), ("version", ctypes.c_uint16), ("size", ctypes.c_uint16),
                ("seq", ctypes.c_uint32), ("pid", ctypes.c_uint32), ("updated_us", ctypes.c_int64),
                ("updated_mono_ns", ctypes.c_int64), ("online", ctypes.c_uint8), ("rate", ctypes.c_uint8),
                ("drop_frame", ctypes.c_uint8), ("reverse", ctypes.c_uint8), ("device_open", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8 * 3), ("timecode", ctypes.c_uint32), ("user_bits", ctypes.c_uint32),
                ("last_frame_us", ctypes.c_int64), ("last_frame_age_us", ctypes.c_int64),
                ("level_peak_dbfs", ctypes.c_double), ("level_rms_dbfs", ctypes.c_double), ("snr_db", ctypes.c_double),
                ("ltc_speed_ppm", ctypes.c_double), ("card_ppm", ctypes.c_double), ("jitter_us", ctypes.c_double),
                ("frames_decoded", ctypes.c_uint64), ("frames_missed", ctypes.c_uint64),
                ("label_jumps", ctypes.c_uint64), ("overruns", ctypes.c_uint64), ("reopens", ctypes.c_uint64),
                ("read_errors", ctypes.c_uint64), ("segment_recreations", ctypes.c_uint64),
                ("chrony_samples", ctypes.c_uint64), ("user_bits_count", ctypes.c_uint32),
                ("reserved3", ctypes.c_uint32), ("user_bits_newest", _CUserBits * 32)]


assert ctypes.sizeof(_CHealth) == 696, "the health record's layout (ltc_health.h)"


class _CStats(ctypes.Structure):
    _fields_ = [("delivered", ctypes.c_uint64), ("lost", ctypes.c_uint64), ("reopened", ctypes.c_uint64),
                ("read_only", ctypes.c_int)]


def _load():
    candidates = []
    if os.environ.get("AMBREL_LIBRARY"):
        candidates.append(os.environ["AMBREL_LIBRARY"])
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _SONAME)
    if os.path.exists(beside):
        candidates.append(beside)
    candidates.append(_SONAME)
    failures = []
    for name in candidates:
        try:
            return ctypes.CDLL(name, use_errno=True), name
        except OSError as exc:
            failures.append(str(exc))
    raise ImportError("ambrel: cannot load the client library %s (set AMBREL_LIBRARY to its path): %s"
                      % (_SONAME, "; ".join(failures)))


_lib, library_path = _load()

_handle = ctypes.c_void_p
_lib.ltc_client_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(_handle)]
_lib.ltc_client_close.argtypes = [ctypes.POINTER(_handle)]
_lib.ltc_client_close.restype = None
_lib.ltc_client_next.argtypes = [_handle, ctypes.POINTER(_CEvent), ctypes.c_int32]
_lib.ltc_client_newest.argtypes = [_handle, ctypes.POINTER(_CEvent), ctypes.c_int]
_lib.ltc_client_timecode_at.argtypes = [_handle, ctypes.c_int64, ctypes.POINTER(_CTime)]
_lib.ltc_client_timecode_add.argtypes = [ctypes.c_uint32, ctypes.c_int64, ctypes.c_int, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_uint32)]
_lib.ltc_client_format_stamp.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t]
_lib.ltc_client_stats_of.argtypes = [_handle, ctypes.POINTER(_CStats)]
_lib.ltc_client_health.argtypes = [_handle, ctypes.POINTER(_CHealth)]
_lib.ltc_client_strerror.argtypes = [ctypes.c_int]
_lib.ltc_client_strerror.restype = ctypes.c_char_p
_lib.time_now_us.argtypes = []
_lib.time_now_us.restype = ctypes.c_int64


def _error(rc, path=None):
    text = _lib.ltc_client_strerror(rc).decode()
    return OSError(-rc, text, path) if path is not None else OSError(-rc, text)


def format_timecode(word, drop_frame=False):
    """The BCD word as "HH:MM:SS:FF", or "HH:MM:SS;FF" for drop-frame."""
    return "%02X:%02X:%02X%s%02X" % (word >> 24, (word >> 16) & 0xFF, (word >> 8) & 0xFF, ";" if drop_frame else ":",
                                     word & 0xFF)


def format_stamp(time_us):
    """The wall-clock stamp (microseconds since the epoch) as the local date and time "YYYY-MM-DD HH:MM:SS.uuuuuu", or None
    for a stamp that has no such date (before the epoch or after the year 9999, as a damaged segment can hold)."""
    buf = ctypes.create_string_buffer(32)
    return buf.value.decode() if _lib.ltc_client_format_stamp(time_us, buf, len(buf)) > 0 else None


def timecode_add(word, frames, fps, drop_frame=False):
    """The BCD word plus frames (negative: minus) at fps (24, 25 or 30) labels a second, drop-frame numbering on request,
    wrapping at 24 hours. Raises ValueError for a word that is no timecode at that rate or a bad rate."""
    out = ctypes.c_uint32()
    rc = _lib.ltc_client_timecode_add(word, frames, fps, 1 if drop_frame else 0, ctypes.byref(out))
    if rc != 0:
        raise ValueError(_lib.ltc_client_strerror(rc).decode())
    return out.value


class Event:
    """One published frame: the timecode word, its stamps (the moment its last bit arrived) and its frame facts."""

    __slots__ = ("timecode", "time_us", "mono_ns", "rate", "drop_frame", "color_frame", "reverse", "facts_present",
                 "seq")

    def __init__(self, raw):
        self.timecode = raw.timecode
        self.time_us = raw.time_us
        self.mono_ns = raw.mono_ns
        flags = raw.reserved[1]
        self.facts_present = bool(flags & _FACTS_PRESENT)
        self.rate = _RATES.get(raw.reserved[0]) if self.facts_present else None
        self.drop_frame = self.facts_present and bool(flags & _FACTS_DROP_FRAME)
        self.color_frame = self.facts_present and bool(flags & _FACTS_COLOR_FRAME)
        self.reverse = self.facts_present and bool(flags & _FACTS_REVERSE)
        self.seq = raw.reserved[2] | raw.reserved[3] << 8

    @property
    def text(self):
        """The timecode as HH:MM:SS:FF, with ";" before the frames when drop-frame."""
        return format_timecode(self.timecode, self.drop_frame)

    def __repr__(self):
        return "Event(%s, rate=%s, time_us=%d, mono_ns=%d%s)" % (
            self.text, "%.2f" % self.rate if self.rate else "?", self.time_us, self.mono_ns,
            ", reverse" if self.reverse else "")


class Timecode:
    """The timecode at an instant (Events.timecode_at)."""

    __slots__ = ("timecode", "frame_phase", "drop_frame", "reverse", "fps", "rate_from_facts", "event_time_us",
                 "age_us")

    def __init__(self, raw):
        for name in self.__slots__:
            value = getattr(raw, name)
            setattr(self, name, bool(value) if name in ("drop_frame", "reverse", "rate_from_facts") else value)

    @property
    def text(self):
        return format_timecode(self.timecode, self.drop_frame)

    def __repr__(self):
        return "Timecode(%s +%.3f frame at %.3f fps, from an event %d us old)" % (
            self.text, self.frame_phase, self.fps, self.age_us)


class Health:
    """The daemon's health record (Events.health): presence, rate, level, speeds, counters and the user bits of the newest
    frames. Figures not known yet are None; stale is True when the daemon has not updated the record for over 3 s."""

    _COUNTERS = ("frames_decoded", "frames_missed", "label_jumps", "overruns", "reopens", "read_errors",
                 "segment_recreations", "chrony_samples")
    _FIGURES = ("level_peak_dbfs", "level_rms_dbfs", "snr_db", "ltc_speed_ppm", "card_ppm", "jitter_us")

    def __init__(self, raw, stale):
        self.stale = stale
        self.updated_us = raw.updated_us
        self.pid = raw.pid
        self.online = bool(raw.online)
        self.device_open = bool(raw.device_open)
        self.rate, self.fps = _RATE_NAMES.get(raw.rate, (None, None))
        self.drop_frame = bool(raw.drop_frame)
        self.reverse = bool(raw.reverse)
        self.timecode = raw.timecode if raw.last_frame_age_us >= 0 else None
        self.user_bits = raw.user_bits
        self.last_frame_us = raw.last_frame_us or None
        self.last_frame_age_us = raw.last_frame_age_us if raw.last_frame_age_us >= 0 else None
        for name in self._FIGURES:
            value = getattr(raw, name)
            setattr(self, name, None if value != value else value)  # NaN: not known yet
        for name in self._COUNTERS:
            setattr(self, name, getattr(raw, name))
        # (push number, timecode word, user bits) of the newest published frames, newest first: the push number is the
        # event's seq.
        self.user_bits_newest = [(u.push_seq, u.timecode, u.user_bits)
                                 for u in raw.user_bits_newest[:min(raw.user_bits_count, 32)]]

    @property
    def text(self):
        """The newest timecode as HH:MM:SS:FF (";" for drop-frame), or None before the first frame."""
        return None if self.timecode is None else format_timecode(self.timecode, self.drop_frame)

    def as_dict(self):
        return {name: getattr(self, name) for name in ("stale", "updated_us", "pid", "online", "device_open", "rate",
                                                        "fps", "drop_frame", "reverse", "timecode", "user_bits",
                                                        "last_frame_us", "last_frame_age_us", "user_bits_newest")
                + self._FIGURES + self._COUNTERS}

    def __repr__(self):
        return "Health(%s, %s fps, %s)" % (self.text, self.rate or "?", "locked" if self.online else "no lock")


class Events:
    """The event channel of ambreld, opened by the path it takes with --share; never created here."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._client = _handle()
        rc = _lib.ltc_client_open(os.fsencode(self.path), ctypes.byref(self._client))
        if rc != 0:
            raise _error(rc, self.path)

    def close(self):
        if self._client:
            _lib.ltc_client_close(ctypes.byref(self._client))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _open(self):
        if not self._client:
            raise ValueError("ambrel.Events is closed")
        return self._client

    def wait(self, timeout=None):
        """The next event (each returned once, in order), or None when none came within timeout seconds (None: wait
        without limit). A reader more than 128 events behind goes on from the oldest still held (see stats). Raises
        OSError (EBADMSG) once for damaged events in the channel; the next wait goes on with the next push."""
        client = self._open()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        raw = _CEvent()
        while True:
            if deadline is None:
                chunk = -1
            else:
                chunk = int(max(0.0, deadline - time.monotonic()) * 1e6)
                chunk = min(chunk, 2**31 - 1)
            rc = _lib.ltc_client_next(client, ctypes.byref(raw), chunk)
            if rc == 0:
                return Event(raw)
            if rc == -errno.EINTR:
                continue  # a Python signal handler (Ctrl-C) has run or raises here
            if rc == -errno.ETIMEDOUT:
                if deadline is not None and time.monotonic() >= deadline:
                    return None
                continue
            raise _error(rc, self.path)

    def newest(self, n=128):
        """The n newest events (1 to 128), newest first; fewer when fewer were published."""
        if not 1 <= n <= 128:
            raise ValueError("n must be 1 to 128")
        raws = (_CEvent * n)()
        rc = _lib.ltc_client_newest(self._open(), raws, n)
        if rc < 0:
            raise _error(rc, self.path)
        return [Event(raws[i]) for i in range(rc)]

    def timecode_at(self, time_us=None):
        """The timecode at a wall-clock instant in microseconds since the epoch (None: now), or None when there are
        not enough events yet to tell it."""
        if time_us is None:
            time_us = _lib.time_now_us()
        raw = _CTime()
        rc = _lib.ltc_client_timecode_at(self._open(), int(time_us), ctypes.byref(raw))
        if rc == -errno.ENODATA:
            return None
        if rc != 0:
            raise _error(rc, self.path)
        return Timecode(raw)

    def health(self):
        """The daemon's health record (Health), refreshed by the daemon once a second. Raises OSError: ENXIO when no
        daemon of this version has published one for this path, ENODATA before its first update."""
        raw = _CHealth()
        rc = _lib.ltc_client_health(self._open(), ctypes.byref(raw))
        if rc != 0 and rc != -errno.ESTALE:
            raise _error(rc, self.path)
        return Health(raw, rc == -errno.ESTALE)

    @property
    def stats(self):
        """Counters: delivered, lost (skipped by falling behind), reopened (segments followed), read_only."""
        raw = _CStats()
        _lib.ltc_client_stats_of(self._open(), ctypes.byref(raw))
        return {"delivered": raw.delivered, "lost": raw.lost, "reopened": raw.reopened,
                "read_only": bool(raw.read_only)}
