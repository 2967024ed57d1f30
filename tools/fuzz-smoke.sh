#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs each briefly on a scratch copy of its committed seed corpus. The targets and
# their corpora come from the build tree's fuzz_targets.txt, which vem_fuzz_target() in
# tests/CMakeLists.txt writes. Longer runs by hand: FUZZ_SECONDS=600 tools/fuzz-smoke.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-10}
dir=build-fuzz

CC=clang CXX=clang++ cmake -G Ninja -B "$dir" -S . -DVEM_SANITIZE=address -DVEM_BUILD_BENCH=OFF \
  -DVEM_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null

# target name -> committed corpus, longest input
declare -A corpus=() max_len=()
while read -r target seeds len; do
  [ -n "$target" ] || continue
  corpus[$target]=$seeds
  max_len[$target]=${len:-4096}
done <"$dir/fuzz_targets.txt"
if [ "${#corpus[@]}" -eq 0 ]; then
  echo "no fuzz targets listed in $dir/fuzz_targets.txt" >&2
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" --target "${!corpus[@]}"

for target in "${!corpus[@]}"; do
  scratch=$(mktemp -d)
  cp -r "${corpus[$target]}/." "$scratch/"
  echo "=== fuzz $target for ${seconds}s"
  "$dir/bin/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -malloc_limit_mb=4400 \
    -artifact_prefix="$dir/crash-$target-" "$scratch" 2>&1 | tail -n 3
  rm -rf "$scratch"
done
echo "=== fuzz targets ran clean"
