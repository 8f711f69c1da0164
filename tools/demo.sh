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
# KDE's configuration reader stands in with its test stub: animations at normal speed.
mkdir -p "$demo_dir/bin"
cp tests/desktop/kreadconfig6 "$demo_dir/bin/"
printf '1\n' > "$demo_dir/bin/kreadconfig6.out"
printf '0' > "$demo_dir/bin/kreadconfig6.status"
export PATH="$demo_dir/bin:$PATH"
dbus-run-session -- bash -c '
    set -u
    build/plain/tests/desktop/ostrel-desktop --scenario tools/demo-scenario.json \
        --log "$DEMO_DIR/desktop.log" --state-dir "$DEMO_DIR" > "$DEMO_DIR/desktop.out" &
    desktop=$!
    until grep -q ready "$DEMO_DIR/desktop.out" 2>/dev/null; do sleep 0.05; done
    show() { echo "\$ ostrel $*"; build/plain/ostrel "$@"; echo "(exit status $?)"; echo; }
    show check
    show capture "$DEMO_DIR"
    # The snapshot is to fly into the top-left quarter of the Settings window; standard input
    # stays open for a second, long enough for the flight, and its end closes the overlay.
    animate="{\"command\":\"animate\",\"title\":\"Vantor — Settings\",\"frame\":{\"x\":0,\"y\":0,\"width\":0.5,\"height\":0.5}}"
    options="{\"pid\":4242,\"flash\":true,\"animate\":true,\"bounds\":[120,80,1280,800]}"
    feedback() { { echo "$animate"; sleep 1; } | show feedback "$DEMO_DIR" "$options"; }
    # Minimised, the Settings window cannot take the flight: the overlay only flashes.
    feedback
    show activate "$DEMO_DIR" 4242 "Vantor — Settings"
    # Activated and restored, it can: the flight lands.
    feedback
    kill $desktop
    wait $desktop 2>/dev/null
'
echo "The captured window is in $demo_dir/capture.png"
