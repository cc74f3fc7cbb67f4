#!/usr/bin/env bash
# scripts/build configures a build folder only when its cache does not hold this checkout with
# the script's options; a rerun with nothing changed goes straight to the build. A stand-in cmake
# on PATH records each call and, for a configure, writes the cache entries and the build file a
# real one writes (or fails when told to).
set -euo pipefail
root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
if [ "$1" != -S ]; then
  echo build >>"$CMAKE_CALLS"
  exit 0
fi
echo configure >>"$CMAKE_CALLS"
[ -z "${CMAKE_FAILS:-}" ] || exit 1
source=$2 folder=$4
shift 4
mkdir -p "$folder"
{
  echo "CMAKE_HOME_DIRECTORY:INTERNAL=$source"
  while [ $# -gt 0 ]; do
    case "$1" in
      -G) echo "CMAKE_GENERATOR:INTERNAL=$2"; shift ;;
      -D*) echo "${1#-D}" | sed 's/=/:STRING=/' ;;
    esac
    shift
  done
} >"$folder/CMakeCache.txt"
touch "$folder/build.ninja"
EOF
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" PARLOWEN_BUILD_DIR="$work/build" CMAKE_CALLS="$work/calls"
cache="$work/build/CMakeCache.txt"

failures=0
# Runs scripts/build once and compares the cmake calls it made with the expected ones.
expect() {
  local what="$1" wanted="$2" got
  : >"$CMAKE_CALLS"
  "$root/scripts/build" >/dev/null 2>&1 || true
  got=$(paste -sd ' ' "$CMAKE_CALLS")
  if [ "$got" != "$wanted" ]; then
    echo "FAIL: $what: cmake was called for '$got', expected '$wanted'"
    failures=$((failures + 1))
  fi
}
# An entry of the cache as a configure by hand would leave it.
set_cached() { sed -i "s|^$1:\([A-Z]*\)=.*|$1:\1=$2|" "$cache"; }

expect "a new folder" "configure build"
expect "a rerun with nothing changed" "build"
expect "another rerun" "build"
echo "PARLOWEN_UNITY_BUILD:BOOL=OFF" >>"$cache"
expect "a folder with an option of its own set by hand" "build"
set_cached CMAKE_BUILD_TYPE Debug
expect "a folder configured by hand for another build type" "configure build"
expect "the rerun after it" "build"
set_cached CMAKE_CXX_COMPILER_LAUNCHER ""
expect "a folder configured without the compile cache" "configure build"
set_cached CMAKE_HOME_DIRECTORY /elsewhere
expect "a folder configured from another checkout" "configure build"
rm "$work/build/build.ninja"
expect "a folder without its build file" "configure build"
set_cached CMAKE_BUILD_TYPE Debug
CMAKE_FAILS=1 expect "a configure that fails" "configure"
set_cached CMAKE_BUILD_TYPE RelWithDebInfo
expect "the run after a failed configure" "configure build"
expect "the rerun after it" "build"

[ "$failures" -eq 0 ] && echo "scripts/build configured only when it had to"
exit "$failures"
