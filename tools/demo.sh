#!/usr/bin/env bash
# Installs the dependencies, builds Ostrel and runs its commands against the simulated desktop
# on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OSTREL_SKIP_INSTALL:-}" != 1 ]; then tools/install-deps.sh; fi
cmake -S . -B build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/plain -j "$(nproc)" --target ostrel ostrel-desktop

demo_dir="$PWD/build/demo"
rm -rf "$demo_dir" && mkdir -p "$demo_dir"
export DEMO_DIR="$demo_dir"
dbus-run-session -- bash -c '
    set -u
    build/plain/tests/desktop/ostrel-desktop --scenario tools/demo-scenario.json \
        --log "$DEMO_DIR/desktop.log" --state-dir "$DEMO_DIR" > "$DEMO_DIR/desktop.out" &
    desktop=$!
    until grep -q ready "$DEMO_DIR/desktop.out" 2>/dev/null; do sleep 0.05; done
    show() { echo "\$ ostrel $*"; build/plain/ostrel "$@"; echo "(exit status $?)"; echo; }
    show check
    show capture "$DEMO_DIR"
    show feedback "$DEMO_DIR" "{\"pid\":4242,\"flash\":true,\"animate\":true,\"bounds\":[120,80,1280,800]}"
    show activate "$DEMO_DIR" 4242 "Vantor — Settings"
    kill $desktop
'
echo "The captured window is in $demo_dir/capture.png"
