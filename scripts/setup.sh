#!/bin/sh
# Installs every Debian package that the build, the tests, the package check
# and the program need, on Debian 12 (bookworm) and 13 (trixie): as root, or
# as a user with sudo. Every name below is the same in both releases; the
# clang runtime (libFuzzer and the sanitizers) is named by the version of the
# clang that is installed.
set -e
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: run it as root, or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
PACKAGES="build-essential cmake ninja-build pkg-config \
  libncurses-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libtelnet-dev libsndfile1-dev libasound2-dev \
  tmux locales socat telnet \
  clang \
  dpkg-dev file mandoc lintian"

updated=""
install_missing() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  if [ -z "$updated" ]; then
    $SUDO apt-get update
    updated=yes
  fi
  $SUDO apt-get install -y $missing
}

install_missing $PACKAGES
clang_major="$(clang -dumpversion | cut -d. -f1)"
install_missing "libclang-rt-$clang_major-dev"
