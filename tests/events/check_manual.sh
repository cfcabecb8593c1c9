#!/bin/sh
# Renders a manual page with man's warnings on; fails on any warning, or when the page lacks an expected word.
# Usage: check_manual.sh PAGE WORD...
page=$1
shift
warnings=$(MANWIDTH=100 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "man failed on $page"; exit 1; }
if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
fi
text=$(MANWIDTH=100 man -l "$page" 2>/dev/null)
for word in "$@"; do
    printf '%s' "$text" | grep -q -- "$word" || { echo "$page: no \"$word\" in the rendered page"; exit 1; }
done
