#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Ostrel needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    g++ cmake make pkg-config ca-certificates \
    libsdbus-c++-dev libsystemd-dev nlohmann-json3-dev libpng-dev zlib1g-dev \
    libgtest-dev libgmock-dev libbenchmark-dev \
    qt6-base-dev qt6-declarative-dev \
    qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtquick qml6-module-qtquick-window \
    qml6-module-qtqml-workerscript \
    dbus dbus-bin
