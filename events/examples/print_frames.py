#!/usr/bin/python3
"""Example reader: prints every timecode frame that ambreld publishes, with its stamp, until interrupted.

    PYTHONPATH=/path/to/ambrel python3 print_frames.py /run/ambrel/ltc [count]

Each line: the timecode, the frame rate and the wall-clock moment the frame's last bit arrived ("invalid stamp" for a stamp
that has no date). Ctrl-C (SIGINT) ends it within a second.
"""
import sys

import ambrel


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: print_frames.py PATH [COUNT]")
    count = int(sys.argv[2]) if len(sys.argv) == 3 else -1
    try:
        events = ambrel.Events(sys.argv[1])
    except OSError as exc:
        sys.exit("%s: %s" % (sys.argv[1], exc.strerror))
    with events:
        try:
            while count != 0:
                try:
                    event = events.wait(timeout=1.0)
                except OSError as exc:  # a damaged or jammed channel: told, and the next wait goes on
                    print(exc.strerror, file=sys.stderr, flush=True)
                    continue
                if event is None:
                    continue
                rate = "%.2f" % event.rate if event.rate else "?"
                when = ambrel.format_stamp(event.time_us) or "invalid stamp"
                print("%s %s fps %s" % (event.text, rate, when), flush=True)
                count -= 1
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
