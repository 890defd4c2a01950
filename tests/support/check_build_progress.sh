#!/bin/sh
# The run command's build progress, fed by a real ninja build of 40 steps
# whose 30th fails: in a log a line every tenth of the steps, on a terminal
# one line redrawn in place; the failed step's own output is passed on. Each
# line is passed on as it comes, while the build still runs, and a build
# with nothing to do says it is up to date.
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

# A build that is still running: its first step's line and an error, and
# the pipe held open. Both must come out before the writer lets go: a
# reader that waits for a whole block of the pipe shows them only at its
# end. The bound only ends the wait of a failing run; a passing one sees
# them at once, however loaded the machine.
for mode in lines terminal; do
  mkfifo "$top/pipe"
  "$progress" --"$mode" <"$top/pipe" >"$top/prompt" &
  reader=$!
  exec 3>"$top/pipe"
  printf '[1/40] Building CXX object first.o\nthe-compiler-said-this-now\n' >&3
  waited=0
  until grep -q 'the-compiler-said-this-now' "$top/prompt" || [ "$waited" -ge 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  grep -q 'run: building: 1 of 40 steps (2%)' "$top/prompt" || fail "--$mode: the first step's line waited for the build's end"
  grep -q 'the-compiler-said-this-now' "$top/prompt" || fail "--$mode: an error line waited for the build's end"
  exec 3>&-
  wait "$reader"
  rm -f "$top/pipe"
done

# Nothing to do: what the build command prints then, and a real second run
# of a build that ran whole. No count of steps that never ran.
printf '[0/2] Re-checking globbed directories...\nninja: no work to do.\n' >"$top/nothing"
printf 'rule step\n  command = touch $out\nbuild only: step\n' >"$top/build.ninja"
rm -f "$top"/.ninja_*
build >/dev/null
build >>"$top/nothing"
grep -c 'no work to do' "$top/nothing" | grep -qx 2 || fail "the build tool did not say it had nothing to do"
for mode in lines terminal; do
  "$progress" --"$mode" <"$top/nothing" | tr '\r' '\n' >"$top/said"
  cat "$top/said"
  grep -c '^run: building: up to date, nothing to build$' "$top/said" | grep -qx 2 ||
    fail "--$mode: an up-to-date build was not told as such"
  grep -q 'steps' "$top/said" && fail "--$mode: steps counted for a build with nothing to do"
done
echo "progress shown as asked"
