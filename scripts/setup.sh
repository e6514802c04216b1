#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration need.
# Runs apt only when something is missing, so a second run costs nothing.
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build g++ clang libclang-rt-14-dev
          libgtest-dev libgmock-dev qt6-base-dev libusb-1.0-0-dev libcups2-dev
          snmpd snmp iproute2 util-linux procps python3 clang-format clang-tidy \
          umockdev libumockdev-dev libglib2.0-dev pkg-config cups-daemon cups-client usbutils \
          xvfb xauth fonts-dejavu-core fonts-wqy-microhei qt6-translations-l10n dbus dbus-daemon lintian \
          libsqlite3-dev libssl-dev libsystemd-dev zlib1g-dev ansible-core udev)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
