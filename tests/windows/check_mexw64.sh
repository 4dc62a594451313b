#!/usr/bin/env bash
# The check of Orvanel.mexw64, headless under wine, against the Linux
# library. One part per run, named by the first argument:
#
#   linkage   exports and imports of the module (objdump), and that the two
#             stand-in hosts differ as they should
#   prefix    makes the wine prefix (the cold start), before the wine parts
#   results   the module on every image of orvanel_win_cases, under both
#             stand-in hosts: the Linux library's diffuse image bit for
#             bit, its specular_free.ppm (replacing a stale one, with no
#             temporary file left) and trace byte for byte, the five
#             console messages in order; and a 'SpecularFree' name (a
#             plain file, the device NUL, a folder that is not there)
#   refusals  bad calls under the full host (the host's own error) and the
#             five-function host (the module's printed fallback)
#   interrupt Ctrl-C through a stand-in libut.dll (MATLAB's interrupt
#             check), under both hosts: asked at every check, and a call
#             interrupted at any of them ends as Orvanel:interrupted with
#             no output and nothing left
#   crash     a crash in the host program ends it with a non-zero status,
#             even under wine
#   stop      ends the prefix's wineserver, after the wine parts
#
# Set by CTest (tests/windows/CMakeLists.txt): ORVANEL_MEXW64 (the module),
# ORVANEL_STANDIN (the folder with five/ and full/), ORVANEL_WIN_CASES (the
# Linux helper), ORVANEL_OBJDUMP, ORVANEL_WINE, ORVANEL_WINESERVER,
# WINEPREFIX and ORVANEL_WORK (a scratch folder for this part).
set -uo pipefail

part=${1:?which part: linkage, prefix, results, refusals, interrupt, crash or stop}
: "${ORVANEL_MEXW64:?}" "${ORVANEL_STANDIN:?}" "${ORVANEL_WIN_CASES:?}" "${ORVANEL_OBJDUMP:?}"
: "${ORVANEL_WINE:?}" "${ORVANEL_WINESERVER:?}" "${WINEPREFIX:?}" "${ORVANEL_WORK:?}"

# Headless and quiet: no display, no wine diagnostics, and neither the .NET
# nor the HTML engine, which a new prefix would otherwise try to install.
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then ok; else bad "$what"; fi
}
finish() {
  echo "$part: $passed checks passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

# A Windows name for a file of this machine: wine maps drive Z: to /.
winpath() {
  local p
  p=$(realpath -m -- "$1")
  printf 'Z:%s' "${p//\//\\}"
}

# run_host VARIANT RUNDIR HOST-ARGS...: runs the stand-in host in RUNDIR
# (a fresh folder, holding a copy of $seed_ppm as specular_free.ppm when
# that is set) on the module; its report goes to RUNDIR/report.txt and its
# status to $status.
seed_ppm=
run_host() {
  local variant=$1 dir=$2
  shift 2
  rm -rf -- "$dir"
  mkdir -p -- "$dir"
  if [ -n "$seed_ppm" ]; then cp -- "$seed_ppm" "$dir/specular_free.ppm"; fi
  (cd -- "$dir" && "$ORVANEL_WINE" "$ORVANEL_STANDIN/$variant/orvanel_standin_host.exe" \
      "$(winpath "$ORVANEL_MEXW64")" "$@" </dev/null >wine_stdout.txt 2>report.txt)
  status=$?
}

# The host got through its part: status 0 and the success line.
host_succeeded() {
  [ "$status" -eq 0 ] && grep -qx 'orvanel-standin-host: success' "$1/report.txt"
}

report_has() { grep -qxF -- "$2" "$1/report.txt"; }

messages=$'Specularity removal is started\rReady to be processd\rSpecular has been removed\rArray has been formed\rSpecularity removal is finished\r'

# --- linkage ---------------------------------------------------------------

# "DLL function" for every import, one a line.
imports_of() {
  "$ORVANEL_OBJDUMP" -p "$1" | awk '
    /^[ \t]*DLL Name:/ { dll = $3; inside = 1; next }
    inside && /^[ \t]*vma:/ { next }
    inside && NF == 0 { inside = 0; next }
    inside && NF >= 3 { print dll, $3 }'
}

# Every exported name, one a line.
exports_of() {
  "$ORVANEL_OBJDUMP" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
    inside && NF == 0 { inside = 0 }
    inside && /^[ \t]*\[/ { print $NF }'
}

# Windows' own libraries: all the module may need beside the host's two.
system_dll() {
  case "${1,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll) return 0 ;;
    *) return 1 ;;
  esac
}

linkage() {
  local imports exports host_imports other dll
  imports=$(imports_of "$ORVANEL_MEXW64")
  exports=$(exports_of "$ORVANEL_MEXW64")
  echo "exports: $(echo "$exports" | tr '\n' ' ')"
  echo "imported DLLs: $(echo "$imports" | awk '{print $1}' | sort -u | tr '\n' ' ')"
  check "the module exports exactly mexFunction (got: $exports)" [ "$exports" = "mexFunction" ]

  host_imports=$(echo "$imports" | awk 'tolower($1) == "libmx.dll" || tolower($1) == "libmex.dll"' | sort)
  local expected
  expected=$(printf '%s\n' "libmex.dll mexPrintf" "libmx.dll mxCreateNumericArray_700" "libmx.dll mxGetDimensions_700" \
    "libmx.dll mxGetNumberOfDimensions_700" "libmx.dll mxGetPr" | sort)
  check "the module imports exactly the five host functions (got: $(echo "$host_imports" | tr '\n' ','))" \
    [ "$host_imports" = "$expected" ]
  check "the import table was read (KERNEL32.dll present)" grep -qix 'kernel32.dll' <<<"$(echo "$imports" | awk '{print $1}')"

  other=$(echo "$imports" | awk 'tolower($1) != "libmx.dll" && tolower($1) != "libmex.dll" {print $1}' | sort -u)
  for dll in $other; do
    check "the module imports only Windows' own DLLs beside the host's (not $dll)" system_dll "$dll"
  done

  # Without this, the five-function host would not show that the module
  # does without the six it looks up.
  local six="mxIsDouble mxIsSparse mxIsComplex mxGetClassName mxDestroyArray mexErrMsgIdAndTxt" name
  for name in $six; do
    check "the five-function host lacks $name" \
      bash -c '! { "$0" -p "$1"/libmx.dll; "$0" -p "$1"/libmex.dll; } | grep -qw "$2"' \
      "$ORVANEL_OBJDUMP" "$ORVANEL_STANDIN/five" "$name"
    check "the full host has $name" \
      bash -c '{ "$0" -p "$1"/libmx.dll; "$0" -p "$1"/libmex.dll; } | grep -qw "$2"' \
      "$ORVANEL_OBJDUMP" "$ORVANEL_STANDIN/full" "$name"
  done
}

# --- results ---------------------------------------------------------------

results() {
  local cases="$ORVANEL_WORK/cases" name dims variant dir repeat
  rm -rf -- "$cases"
  mkdir -p -- "$cases"
  if ! "$ORVANEL_WIN_CASES" "$cases"; then
    bad "orvanel_win_cases could not make the cases"
    return
  fi
  # A stale specular_free.ppm from an earlier call, larger than most new
  # ones: the module must replace it as a whole.
  head -c 70000 /dev/zero >"$ORVANEL_WORK/stale.ppm"
  while read -r name dims; do
    for variant in full five; do
      dir="$ORVANEL_WORK/run/$variant/$name"
      # The large image is called twice in one process, as a host calls a
      # module again: no state may carry over.
      repeat=1
      [ "$name" = photo_500x820 ] && repeat=2
      seed_ppm="$ORVANEL_WORK/stale.ppm"
      run_host "$variant" "$dir" --dims "$dims" --in "$(winpath "$cases/$name/input.bin")" \
        --out out.bin --console console.txt --stdout trace.txt --repeat "$repeat"
      seed_ppm=
      check "$variant/$name: nothing beside the host's files and specular_free.ppm (no temporary file)" \
        [ "$(cd -- "$dir" && LC_ALL=C ls -A | tr '\n' ' ')" = "console.txt out.bin report.txt specular_free.ppm trace.txt wine_stdout.txt " ]
      check "$variant/$name: the host ran to its success line (status $status)" host_succeeded "$dir"
      check "$variant/$name: no error" report_has "$dir" "error-id: none"
      check "$variant/$name: an output of the input's shape" report_has "$dir" "output: $dims double"
      check "$variant/$name: the Linux library's diffuse image, bit for bit" cmp -s "$dir/out.bin" "$cases/$name/expected.bin"
      check "$variant/$name: the Linux library's specular_free.ppm, byte for byte" \
        cmp -s "$dir/specular_free.ppm" "$cases/$name/expected.ppm"
      # Every call prints its own trace.
      for ((k = 0; k < repeat; ++k)); do cat -- "$cases/$name/expected_trace.txt"; done >"$dir/expected_trace.txt"
      check "$variant/$name: the Linux library's trace, byte for byte" cmp -s "$dir/trace.txt" "$dir/expected_trace.txt"
      check "$variant/$name: the five messages in order" [ "$(cat "$dir/console.txt"; echo .)" = "$messages." ]
      check "$variant/$name: every array released" report_has "$dir" "arrays-left: 0"
      if [ "$repeat" -gt 1 ]; then
        check "$variant/$name: a second call gives the first call's result" report_has "$dir" "repeat: 2 calls, identical"
      fi
    done
  done <"$cases/cases.txt"
  check "orvanel_win_cases listed the cases" [ -s "$cases/cases.txt" ]
  side_files "$cases"
}

# A 'SpecularFree' name the caller gives, under the full host (the five-
# function host has no char arrays): a plain name gets the default file's
# bytes, the device NUL is written into and nothing is made beside it, and
# a name in a folder that is not there gives the warning
# Orvanel:sideFileNotWritten after the five messages, with the same result.
side_files() {
  local cases=$1 name dims dir
  read -r name dims <"$cases/cases.txt"
  local in
  in=$(winpath "$cases/$name/input.bin")
  dir="$ORVANEL_WORK/side/named"
  run_host full "$dir" --dims "$dims" --in "$in" --out out.bin --console console.txt --specular-free named.ppm
  check "side file named.ppm: the host ran to its success line" host_succeeded "$dir"
  check "side file named.ppm: the default file's bytes" cmp -s "$dir/named.ppm" "$cases/$name/expected.ppm"
  check "side file named.ppm: no specular_free.ppm, no temporary file" \
    [ "$(cd -- "$dir" && LC_ALL=C ls -A | tr '\n' ' ')" = "console.txt named.ppm out.bin report.txt wine_stdout.txt " ]
  check "side file named.ppm: the five messages and no warning" [ "$(cat "$dir/console.txt"; echo .)" = "$messages." ]
  dir="$ORVANEL_WORK/side/nul"
  run_host full "$dir" --dims "$dims" --in "$in" --out out.bin --console console.txt --specular-free NUL
  check "side file NUL: the host ran to its success line" host_succeeded "$dir"
  check "side file NUL: the Linux library's diffuse image" cmp -s "$dir/out.bin" "$cases/$name/expected.bin"
  check "side file NUL: nothing made beside the host's files" \
    [ "$(cd -- "$dir" && LC_ALL=C ls -A | tr '\n' ' ')" = "console.txt out.bin report.txt wine_stdout.txt " ]
  check "side file NUL: the five messages and no warning" [ "$(cat "$dir/console.txt"; echo .)" = "$messages." ]
  dir="$ORVANEL_WORK/side/nowhere"
  run_host full "$dir" --dims "$dims" --in "$in" --out out.bin --console console.txt --specular-free 'nowhere\sf.ppm'
  check "side file in no folder: the host ran to its success line" host_succeeded "$dir"
  check "side file in no folder: no error" report_has "$dir" "error-id: none"
  check "side file in no folder: the Linux library's diffuse image" cmp -s "$dir/out.bin" "$cases/$name/expected.bin"
  check "side file in no folder: the warning Orvanel:sideFileNotWritten after the five messages" \
    grep -qF -- "${messages}host warning Orvanel:sideFileNotWritten: The specular-free image was not written to 'nowhere\\sf.ppm'" \
    "$dir/console.txt"
}

# --- refusals --------------------------------------------------------------

# refuse NAME ID HOST-ARGS...: the full host reports the error ID and no
# output; the five-function host, which has no error function, prints the
# same text through mexPrintf in the module's fallback form. In both, the
# removal is never entered: no message of it, no specular_free.ppm.
refuse() {
  local name=$1 id=$2
  shift 2
  local full="$ORVANEL_WORK/refusals/full/$name" five="$ORVANEL_WORK/refusals/five/$name" text
  run_host full "$full" --console console.txt "$@"
  check "full/$name: the host ran to its success line (status $status)" host_succeeded "$full"
  check "full/$name: refused with $id" report_has "$full" "error-id: $id"
  check "full/$name: no output" report_has "$full" "output: none"
  check "full/$name: nothing printed" [ ! -s "$full/console.txt" ]
  check "full/$name: no specular_free.ppm" [ ! -e "$full/specular_free.ppm" ]
  check "full/$name: every array released" report_has "$full" "arrays-left: 0"
  text=$(sed -n 's/^error-text: //p' "$full/report.txt")
  check "full/$name: the error has a text" [ -n "$text" ]
  printf '%s: %s\n' "$id" "$text"

  # A five-function host cannot tell classes, sparsity or complexity, nor
  # read an option name (a second input).
  case " $* " in *" --class "* | *" --complex "* | *" --sparse "* | *" --nrhs 2 "*) return ;; esac
  run_host five "$five" --console console.txt "$@"
  check "five/$name: the host ran to its success line (status $status)" host_succeeded "$five"
  check "five/$name: no error of the host's" report_has "$five" "error-id: none"
  check "five/$name: no output" report_has "$five" "output: none"
  check "five/$name: the error printed as the fallback has it" \
    [ "$(cat "$five/console.txt"; echo .)" = "Error using Orvanel ($id): $text"$'\n.' ]
  check "five/$name: no specular_free.ppm" [ ! -e "$five/specular_free.ppm" ]
  check "five/$name: every array released" report_has "$five" "arrays-left: 0"
}

refusals() {
  refuse rank2 Orvanel:notRGB --dims 7x11
  refuse rank4 Orvanel:notRGB --dims 4x5x3x2
  refuse planes4 Orvanel:notRGB --dims 4x5x4
  refuse empty Orvanel:empty --dims 0x5x3
  refuse no_input Orvanel:nrhs --dims 4x5x3 --nrhs 0
  refuse two_inputs Orvanel:unknownOption --dims 4x5x3 --nrhs 2
  refuse two_outputs Orvanel:nlhs --dims 4x5x3 --nlhs 2
  refuse single Orvanel:notDouble --dims 4x5x3 --class single
  refuse complex Orvanel:complex --dims 4x5x3 --complex
  refuse sparse Orvanel:sparse --dims 4x5x3 --sparse
  check "the class is named in the refusal of a single array" \
    grep -q '^error-text: .*class single' "$ORVANEL_WORK/refusals/full/single/report.txt"
}

# --- interrupt -------------------------------------------------------------

# The host loads its libut.dll before the module; the module asks it before
# the first pass and before every sweep (at least 52 times on any image:
# 51 passes of one sweep or more). Without --interrupt-after there is no
# libut.dll, as in every other part, and no call is ever interrupted.
interrupt() {
  local variant dir after questions text warned
  local started=$'Specularity removal is started\rReady to be processd\r'
  for variant in full five; do
    dir="$ORVANEL_WORK/$variant/never"
    run_host "$variant" "$dir" --dims 4x5x3 --console console.txt --interrupt-after -1
    check "$variant/never: the host ran to its success line (status $status)" host_succeeded "$dir"
    check "$variant/never: no error" report_has "$dir" "error-id: none"
    check "$variant/never: an output" report_has "$dir" "output: 4x5x3 double"
    # The input is all zeros: every pixel dark. The warning comes after the
    # five messages: through the full host's mexWarnMsgIdAndTxt, found at
    # run time, or in the module's fallback form.
    if [ "$variant" = full ]; then warned="host warning Orvanel:allDark: "; else warned="Warning (Orvanel:allDark): "; fi
    check "$variant/never: the five messages, then the all-dark warning" \
      grep -q "^${messages}${warned}Every pixel of the 4x5x3 image is dark" "$dir/console.txt"
    questions=$(sed -n 's/^interrupt-questions: //p' "$dir/report.txt")
    check "$variant/never: libut.dll asked at every check (${questions:-no} questions)" [ "${questions:-0}" -ge 52 ]

    # Pending from the first question, the second, and one between sweeps;
    # each run calls twice, as a session goes on after an interrupt.
    for after in 0 1 30; do
      dir="$ORVANEL_WORK/$variant/after_$after"
      run_host "$variant" "$dir" --dims 4x5x3 --console console.txt --interrupt-after "$after" --repeat 2
      check "$variant/after_$after: the host ran to its success line (status $status)" host_succeeded "$dir"
      check "$variant/after_$after: no question after the pending answer" \
        report_has "$dir" "interrupt-questions: $((after + 1))"
      check "$variant/after_$after: no output" report_has "$dir" "output: none"
      check "$variant/after_$after: every array released" report_has "$dir" "arrays-left: 0"
      check "$variant/after_$after: both calls alike" report_has "$dir" "repeat: 2 calls, identical"
      if [ "$variant" = full ]; then
        check "full/after_$after: Orvanel:interrupted" report_has "$dir" "error-id: Orvanel:interrupted"
        check "full/after_$after: stopped before the result was formed" \
          [ "$(cat "$dir/console.txt"; echo .)" = "$started." ]
        text=$(sed -n 's/^error-text: //p' "$dir/report.txt")
        printf 'Orvanel:interrupted: %s\n' "$text"
      else
        check "five/after_$after: no error of the host's" report_has "$dir" "error-id: none"
        check "five/after_$after: the interrupt printed as the fallback has it" \
          [ "$(cat "$dir/console.txt"; echo .)" = "${started}Error using Orvanel (Orvanel:interrupted): $text"$'\n.' ]
      fi
    done
  done
}

# --- crash, prefix, stop ---------------------------------------------------

crash() {
  local dir="$ORVANEL_WORK/crash/run"
  run_host full "$dir" --crash
  check "a crashing host ends with status 70 (got $status)" [ "$status" -eq 70 ]
  check "a crashing host reports the exception" grep -q '^orvanel-standin-host: unhandled exception 0xc0000005' "$dir/report.txt"
  check "a crashing host prints no success line" bash -c '! grep -q "orvanel-standin-host: success" "$0"' "$dir/report.txt"
}

prefix() {
  mkdir -p -- "$(dirname -- "$WINEPREFIX")"
  local start=$SECONDS
  "$ORVANEL_WINE" wineboot --init </dev/null >/dev/null 2>&1
  # The registry reaches its files when the server ends.
  "$ORVANEL_WINESERVER" -w
  check "wineboot made the prefix $WINEPREFIX" [ -f "$WINEPREFIX/system.reg" ]
  echo "wine prefix ready in $((SECONDS - start)) s"
}

stop() {
  "$ORVANEL_WINESERVER" -k >/dev/null 2>&1
  ok
}

mkdir -p -- "$ORVANEL_WORK"
case "$part" in
  linkage | prefix | results | refusals | interrupt | crash | stop) "$part" ;;
  *)
    echo "unknown part: $part" >&2
    exit 2
    ;;
esac
finish
