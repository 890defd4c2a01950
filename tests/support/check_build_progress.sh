#!/bin/sh
# The run command's build progress, fed by a real ninja build of 40 steps
# whose 30th fails: in a log a line every tenth of the steps, on a terminal
# one line redrawn in place; the failed step's own output is passed on.
#   check_build_progress.sh <scripts/build-progress>
set -eu
progress=$1
top=$(mktemp -d "${TMPDIR:-/tmp}/nimbrel-progress.XXXXXX")
trap 'rm -rf "$top"' EXIT
{
  echo 'rule step'
  echo '  command = $cmd'
  i=1
  while [ "$i" -le 40 ]; do
    if [ "$i" = 30 ]; then cmd='echo the-compiler-said-why; false'; else cmd=true; fi
    printf 'build s%d: step\n  cmd = %s\n' "$i" "$cmd"
    i=$((i + 1))
  done
} >"$top/build.ninja"
fail() { echo "FAIL: $*"; exit 1; }
build() { (cd "$top" && NINJA_STATUS='[%f/%t] ' ninja -j 1 -k 0 2>&1 || :); }

build | "$progress" --lines >"$top/lines"
cat "$top/lines"
counted=$(grep -c '^run: building: [0-9]* of 40 steps ([0-9]*%)$' "$top/lines" || :)
[ "$counted" -ge 9 ] && [ "$counted" -le 11 ] || fail "$counted progress lines for 40 steps, not one every tenth"
grep -q '^run: building: 40 of 40 steps (100%)$' "$top/lines" || fail "no last line at 40 of 40"
grep -q '^the-compiler-said-why$' "$top/lines" || fail "the failed step's output was not passed on"
grep -q '^FAILED: ' "$top/lines" || fail "the build tool's FAILED line was not passed on"
grep -q '^\[' "$top/lines" && fail "a status line of the build tool came through"

rm -f "$top"/s* "$top"/.ninja_*
build | "$progress" --terminal >"$top/terminal"
redraws=$(tr -cd '\r' <"$top/terminal" | wc -c)
[ "$redraws" -eq 40 ] || fail "$redraws redraws for 40 steps"
# Only the passed-on lines end a line: the status line itself never does
# until the build ends or something else is shown.
grep -q 'the-compiler-said-why' "$top/terminal" || fail "the failed step's output was not passed on"
status_lines=$(tr '\r' '\n' <"$top/terminal" | grep -c '^run: building: ' || :)
[ "$status_lines" -eq 40 ] || fail "$status_lines status texts"
[ "$(tail -c 1 "$top/terminal" | od -An -c | tr -d ' ')" = '\n' ] || fail "the last status line is left open"
tr '\r' '\n' <"$top/terminal" | grep -q '^run: building: 40 of 40 steps (100%)' || fail "no 40 of 40 on the terminal"
echo "progress shown as asked"
