#!/usr/bin/python3
"""Example reader: prints the timecode at this moment, computed from the newest frames that ambreld published.

    PYTHONPATH=/path/to/ambrel python3 timecode_now.py /run/ambrel/ltc
"""
import sys

import ambrel


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: timecode_now.py PATH")
    try:
        with ambrel.Events(sys.argv[1]) as events:
            now = events.timecode_at()
    except OSError as exc:
        sys.exit("%s: %s" % (sys.argv[1], exc.strerror))
    if now is None:
        sys.exit("%s: no timecode yet" % sys.argv[1])
    print("%s +%.3f frame at %.3f fps (from a frame %d us old)" % (now.text, now.frame_phase, now.fps, now.age_us))


if __name__ == "__main__":
    main()
