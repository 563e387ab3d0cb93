#!/usr/bin/env bash
# Installs what is missing, builds LarkSpan (Release) when stale, and runs it with the given
# arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$root/build/release"

"$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPAN_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -- --quiet >&2
exec "$build/bin/larkspan" "$@"
