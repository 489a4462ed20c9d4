#!/bin/sh
# Installs every Debian package that the build, the tests and the program need.
set -e
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES="build-essential cmake ninja-build pkg-config \
  libncurses-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libtelnet-dev libsndfile1-dev libasound2-dev \
  tmux locales socat telnet \
  clang libclang-rt-14-dev \
  dpkg-dev file mandoc"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y $missing
fi
