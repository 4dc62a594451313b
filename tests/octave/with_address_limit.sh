#!/usr/bin/env bash
# Runs an Octave test under an address-space limit (ulimit -v) that leaves
# HEADROOM_MB above what Octave needs to start, load Orvanel.mex and remove
# the highlights of a small image. That need is measured first, in an
# Octave of its own without a limit (its VmPeak), so the limit follows the
# machine's Octave rather than a guess.
#
#   with_address_limit.sh OCTAVE_CLI HEADROOM_MB TEST_DIR TEST_FUNCTION
set -euo pipefail
octave=$1
headroom_mb=$2
test_dir=$3
test_function=$4
flags=(-q --norc --no-history --no-window-system --path "$test_dir")

peak_kb=$("$octave" "${flags[@]}" --eval "orvanel_vm_probe" | sed -n 's/^orvanel_vm_peak_kb=\([0-9][0-9]*\)$/\1/p')
if [ -z "$peak_kb" ]; then
  echo "with_address_limit.sh: the probe did not report Octave's peak address space" >&2
  exit 1
fi
limit_kb=$((peak_kb + headroom_mb * 1024))
echo "Octave's peak with a small image: ${peak_kb} kB; running ${test_function} under ulimit -v ${limit_kb}"
ulimit -v "$limit_kb"
exec "$octave" "${flags[@]}" --eval "$test_function"
