#!/usr/bin/env bash
# The application's process holds one SQLite: ours, linked statically (see scripts/setup-sqlite).
# Neither a program nor any library it loads at start may need the system's libsqlite3, whose
# symbols would otherwise meet ours in one process.
#   sqlite_linked_statically.sh <program>...
set -euo pipefail
status=0
for program in "$@"; do
  if [ ! -f "$program" ]; then
    echo "no program at $program" >&2
    status=1
    continue
  fi
  # ldd lists what the program needs and what those libraries need in turn.
  needed=$(ldd "$program" | grep -i 'libsqlite' || true)
  if [ -n "$needed" ]; then
    echo "$program loads the system's SQLite:" >&2
    printf '%s\n' "$needed" >&2
    status=1
  fi
  # grep reads to the end (no -q): nm cut short by a closed pipe would fail the pipeline.
  if ! nm --defined-only "$program" 2>/dev/null | grep ' T sqlite3_libversion$' >/dev/null; then
    echo "$program holds no SQLite of its own" >&2
    status=1
  fi
  [ "$status" -ne 0 ] || echo "$program holds its own SQLite and loads no libsqlite3"
done
exit "$status"
