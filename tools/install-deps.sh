#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the simulated demo need, when any is missing.
set -euo pipefail

packages=(g++ cmake make pkg-config libasound2-dev libltc-dev googletest libgtest-dev libgmock-dev
          libbenchmark-dev alsa-utils python3 python3-pytest man-db)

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
