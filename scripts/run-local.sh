#!/bin/sh
# Installs what is needed, builds the door and starts it in local mode at
# this terminal with the bundled example configuration.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
sh scripts/setup.sh
sh scripts/build.sh build
cd examples
exec ../build/quillpost door.cfg LOCAL
