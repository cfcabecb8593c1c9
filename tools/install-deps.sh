#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the simulated demo need, when any is missing.
set -euo pipefail

packages=(g++ cmake make pkg-config libasound2-dev libltc-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev alsa-utils
          # the file tools: WAV reading; python3 reads their JSON lines in the tests
          libsndfile1-dev python3
          # the readers' Python module and its tests
          python3-pytest
          # the reference clock: a real chronyd in its tests, and the zone rules it reads through cctz
          chrony tzdata libcctz-dev
          # packaging and its test: CPack's dependency list, the unit check, tmpfiles.d and sysusers.d, manual pages, and
          # lintian's check of the package
          dpkg-dev systemd passwd man-db groff-base lintian
          # the fuzz harnesses that CI runs: clang with its libFuzzer and sanitizer runtimes
          clang libclang-rt-dev)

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
