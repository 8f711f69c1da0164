#!/usr/bin/env bash
# Installs the dependencies, builds Ostrel with warnings as errors and runs the whole test suite:
# plain, under AddressSanitizer with UndefinedBehaviorSanitizer, and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OSTREL_SKIP_INSTALL:-}" != 1 ]; then tools/install-deps.sh; fi
jobs="$(nproc)"

run_suite() {
    local dir="$1"; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

run_suite build/plain
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DOSTREL_SANITIZE=address,undefined
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite build/tsan -DOSTREL_SANITIZE=thread
