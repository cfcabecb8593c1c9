#!/bin/sh
# What tools/install-deps.sh asks apt-get for on a machine that has none of its packages, with and without --demo: the
# demo's list holds what its build needs and none of the test, packaging, fuzzing or chrony tools; the full list holds
# the demo's too. dpkg-query, apt-get, sudo and id are stand-ins first on the PATH, so nothing is installed.
# Usage: check_install_deps.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/install-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] && shift 4 && echo "$@" >>"$APT_LOG"
exit 0
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/"*

requested() { # the packages install-deps.sh asks apt-get to install, one a line, sorted
    : >"$work/apt.log"
    APT_LOG="$work/apt.log" PATH="$work/bin:$PATH" bash "$src/tools/install-deps.sh" "$@" >/dev/null
    tr ' ' '\n' <"$work/apt.log" | sed '/^$/d' | sort
}
fail() { echo "FAIL: $*"; exit 1; }

demo=$(requested --demo)
full=$(requested)
for p in g++ cmake make pkg-config libasound2-dev libcctz-dev libsndfile1-dev; do
    printf '%s\n' "$demo" | grep -qx -- "$p" || fail "--demo does not install $p, which the demo's build needs"
done
for p in clang libclang-rt-dev googletest libgtest-dev libgmock-dev libbenchmark-dev libltc-dev chrony lintian python3-pytest; do
    printf '%s\n' "$demo" | grep -qx -- "$p" && fail "--demo installs $p, which the demo does not use"
done
for p in $demo; do
    printf '%s\n' "$full" | grep -qx -- "$p" || fail "the full list lacks $p"
done
for p in clang googletest chrony lintian; do
    printf '%s\n' "$full" | grep -qx -- "$p" || fail "the full list lacks $p"
done
if APT_LOG=/dev/null PATH="$work/bin:$PATH" bash "$src/tools/install-deps.sh" --everything >/dev/null 2>&1; then
    fail "an unknown option was accepted"
fi
# The demo runs it with --demo and configures a build without tests or benchmarks.
grep -q 'tools/install-deps.sh --demo' "$src/tools/demo.sh" || fail "tools/demo.sh does not install with --demo"
grep -q -- '-DAMBREL_TESTS=OFF -DAMBREL_BENCH=OFF' "$src/tools/demo.sh" || fail "tools/demo.sh builds the tests"
echo "demo: $(echo $demo)"
