#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the simulated demo need, when any is missing.
# With --demo only what tools/demo.sh needs: the compiler and the libraries of the programs and the simulated device, no
# test, benchmark, fuzzing, packaging or chrony tools.
set -euo pipefail

# Building the programs, the file tools and the simulated device: the daemon's ALSA input and zone rules (cctz), the
# file tools' WAV reading.
demo_packages=(g++ cmake make pkg-config libasound2-dev libcctz-dev libsndfile1-dev)

packages=("${demo_packages[@]}"
          # the tests and benchmarks: libltc as the independent reference, GoogleTest, Google Benchmark, arecord
          libltc-dev googletest libgtest-dev libgmock-dev libbenchmark-dev alsa-utils
          # python3 reads the file tools' JSON lines in the tests; the readers' Python module and its tests
          python3 python3-pytest
          # the metrics file's test parses it with Prometheus's own text-format parser
          python3-prometheus-client
          # the reference clock: a real chronyd in its tests, and the zone rules the tests compare with
          chrony tzdata
          # packaging and its test: CPack's dependency list, the unit check, tmpfiles.d and sysusers.d, manual pages, and
          # lintian's check of the package
          dpkg-dev systemd passwd man-db groff-base lintian
          # the fuzz harnesses that CI runs: clang with its libFuzzer and sanitizer runtimes
          clang libclang-rt-dev)

case "${1:-}" in
  "") ;;
  --demo) packages=("${demo_packages[@]}") ;;
  *) echo "usage: $0 [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
