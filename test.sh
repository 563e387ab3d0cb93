#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (optimised, with line tables,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$root/build/test"

"$root/scripts/install-deps.sh" --test
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DLARKSPAN_SANITIZE=ON -DLARKSPAN_WERROR="$werror" -DLARKSPAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

# The leak checker's own walk of dynamically loaded libraries' thread-local blocks can read a stale
# address at exit and abort a passing test (glibc 2.36); their blocks are left out of the walk.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Key-store tests talk to a real Secret Service: a private session bus with an unlocked
# keyring in a throwaway home.
exec "$root/scripts/with-test-keyring.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
