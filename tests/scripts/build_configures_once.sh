#!/usr/bin/env bash
# scripts/build configures a build folder only when it has not been configured from this
# checkout with the script's options; a rerun with nothing changed goes straight to the build.
# A stand-in cmake on PATH records each call and, for a configure, leaves the two files a real
# one leaves (or fails when told to).
set -euo pipefail
root="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = -S ]; then
  echo configure >>"$CMAKE_CALLS"
  [ -z "${CMAKE_FAILS:-}" ] || exit 1
  mkdir -p "$4" && touch "$4/CMakeCache.txt" "$4/build.ninja"
else
  echo build >>"$CMAKE_CALLS"
fi
EOF
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" PARLOWEN_BUILD_DIR="$work/build" CMAKE_CALLS="$work/calls"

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

# As if the folder had been configured from another checkout or with other options.
configured_otherwise() { sed -i 's/RelWithDebInfo/Debug/' "$work/build/.configured-with" 2>/dev/null || true; }

expect "a new folder" "configure build"
expect "a rerun with nothing changed" "build"
expect "another rerun" "build"
configured_otherwise
expect "a folder configured with other options" "configure build"
expect "the rerun after it" "build"
rm "$work/build/build.ninja"
expect "a folder without its build file" "configure build"
configured_otherwise
CMAKE_FAILS=1 expect "a configure that fails" "configure"
expect "the run after a failed configure" "configure build"
expect "the rerun after it" "build"

[ "$failures" -eq 0 ] && echo "scripts/build configured only when it had to"
exit "$failures"
