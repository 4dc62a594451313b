#!/usr/bin/env bash
# Ctrl-C during Orvanel in a real, interactive Octave session: a SIGINT
# sent half a second into a call that takes seconds in full must end the
# call early, as Octave's own interrupt (back at the prompt, no output
# variable, not caught by try/catch, unwind_protect cleanup run), and the
# session must go on: the same call then runs to its result.
#
# The session reads its commands from a pipe, one line at a time, as typed
# at a terminal; the next command is written only once the previous one
# has printed its marker. "Early" is judged against the full call in the
# same session: the interrupted call must end, after the signal, within
# 0.4 times the full call's time. A stop between sweeps comes far inside
# that, a call that ran to its end does not. This is no measure of speed.
#
#   mex_interrupt.sh OCTAVE_CLI TEST_SUPPORT_DIR    (ORVANEL_MEX_DIR set)
set -uo pipefail
octave=$1
support=$2
: "${ORVANEL_MEX_DIR:?run the test through ctest}"

work=$(mktemp -d)
pid=
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cd "$work" || exit 1
mkfifo commands
"$octave" -q --norc --no-history --no-window-system --interactive <commands >out.txt 2>err.txt &
pid=$!
exec 3>commands

say() { printf '%s\n' "$1" >&3; }

# wait_for TEXT SECONDS: until the session has printed TEXT.
wait_for() {
  local i
  for ((i = 0; i < $2 * 20; ++i)); do
    grep -aqF -- "$1" out.txt && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# value NAME: the number printed after "NAME=" in the session's output.
value() { grep -aoE "$1=[-0-9.]+" out.txt | tail -n 1 | cut -d= -f2; }

# A photo-like 2000x2000 image with noise, which gives the removal many
# sweeps: about 2.5 s on 15 cores.
say "addpath('$ORVANEL_MEX_DIR'); addpath('$support'); randn('seed', 3);"
say "img = orvanel_highlight_image(2000, 2000); img = min(255, max(0, round(img + 10 * randn(size(img)))));"
# Octave's own interrupt, not an error: try/catch does not catch it, and
# unwind_protect's cleanup runs (its output is dropped, so it leaves a file).
say "disp('marker-calling'); t = tic; try, unwind_protect, x = Orvanel(img); disp('marker-not-interrupted'); unwind_protect_cleanup, fclose(fopen('cleanup-ran', 'w')); end_unwind_protect; catch, disp('marker-caught'); end"
if ! wait_for marker-calling 120; then
  fail "the session did not reach the call: $(cat err.txt)"
  exit 1
fi
sleep 0.5
kill -INT "$pid"
say "printf('interrupted=%.3f exists=%d\n', toc(t), exist('x', 'var'));"
wait_for 'exists=' 60 || fail "the session did not come back after the interrupt: $(cat err.txt)"
say "t = tic; x = Orvanel(img); printf('full=%.3f rows=%d cols=%d planes=%d\n', toc(t), size(x, 1), size(x, 2), size(x, 3));"
wait_for 'planes=' 120 || fail "the call after the interrupt did not finish: $(cat err.txt)"
say "exit(0)"
exec 3>&-
wait "$pid"
status=$?
pid=

interrupted=$(value interrupted)
full=$(value full)
echo "interrupted call: ${interrupted:-?} s (signal at about 0.5 s); the same call in full: ${full:-?} s"
[ "$status" -eq 0 ] || fail "the session ended with status $status"
! grep -aqF marker-not-interrupted out.txt || fail "the interrupted call ran on to its end"
[ "$(value exists)" = 0 ] || fail "the interrupted call assigned its output variable"
! grep -aqF marker-caught out.txt || fail "the interrupt was caught by try/catch, as an error would be"
[ -e cleanup-ran ] || fail "the unwind_protect cleanup did not run"
[ "$(value rows)/$(value cols)/$(value planes)" = 2000/2000/3 ] || fail "the call after the interrupt gave no 2000x2000x3 result"
if [ -n "$interrupted" ] && [ -n "$full" ]; then
  awk -v i="$interrupted" -v f="$full" 'BEGIN { exit !(i < 0.5 + 0.4 * f) }' ||
    fail "the interrupted call took ${interrupted} s, not far inside the full call's ${full} s"
else
  fail "the session did not report both times"
fi
# Octave reports its own interrupt by going back to the prompt, not with an
# error; anything on standard error is a fault.
[ ! -s err.txt ] || fail "standard error: $(cat err.txt)"

if [ "$failures" -ne 0 ]; then
  echo "--- session output (trace elided) ---"
  grep -avE '^\*' out.txt | head -n 40
  exit 1
fi
echo "mex_interrupt: all checks passed"
