#!/usr/bin/env bash
# Runs ambreld on the built-in simulated LTC input (no sound card needed) and shows the live timecode with ambrelmon.
# Stop it with Ctrl-C; with a number of seconds as argument it stops by itself after that long.
# Everything it starts is stopped and everything it makes is removed when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

# Only what the demo needs: a build tree of its own without tests and benchmarks, so that it needs neither their packages
# nor a change to the settings of the test build in build/.
tools/install-deps.sh --demo
build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAMBREL_TESTS=OFF -DAMBREL_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target ambreld ambrelmon asound_module_pcm_ltcsim >/dev/null

run=$(mktemp -d "${TMPDIR:-/tmp}/ambrel-demo.XXXXXX")
share="$run/share"
touch "$share"
# A private ALSA configuration: the device "ltc" plays 25 fps LTC from 10:00:00:00 on channel 0 of 2 in real time.
cat > "$run/.asoundrc" <<CONF
pcm_type.ltcsim { lib "$top/$build/tools/ltcsim/libasound_module_pcm_ltcsim.so" }
pcm.ltc { type ltcsim fps 25 start "10:00:00:00" channels 2 channel 0 }
CONF

daemon=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  echo
  echo "--- the daemon's log ($run/ambreld.log, last lines):"
  tail -n 5 "$run/ambreld.log" 2>/dev/null || true
  # The segment outlives both programs by design; the demo's own one goes with the demo. Its key is ftok(share, 77).
  key=$(stat -c '%d %i' "$share" | awk '{ printf "0x%08x", 77 * 16777216 + ($1 % 256) * 65536 + ($2 % 65536) }')
  ipcrm -M "$key" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

# ambreld in the foreground of its own session, its log echo kept off the terminal; ambrelmon shows the words.
HOME="$run" setsid "$build/daemon/ambreld" --dev=ltc --share="$share" --log-file-name="$run/ambreld.log" 2>"$run/ambreld.stderr" &
daemon=$!
echo "ambreld is running on the simulated device (pid $daemon). ambrelmon shows the newest timecode; Ctrl-C stops both."
if [ $# -gt 0 ]; then
  timeout -s INT "$1" "$build/monitor/ambrelmon" "$share" || true
else
  "$build/monitor/ambrelmon" "$share" || true
fi
