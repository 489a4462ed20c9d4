#!/bin/sh
# Builds the Debian package from a configured, built tree and checks it as a
# distribution and a sysop would get it: lintian finds no error and no
# warning, and none of the hardening and stripping notes it gives as
# information; unpacked into a scratch directory, the package holds its
# copyright and changelog, its program answers --version and stops a
# headless start that cannot go on with one line and exit code 1, and its
# manual page is clean.  scripts/check-package.sh BUILD_DIR
set -e
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"

mandoc -T lint "$root/docs/quillpost.1"

rm -f "$build"/quillpost_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls "$build"/quillpost_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
case "$depends" in
  *libc6*) ;;
  *) echo "package: no library dependencies worked out: '$depends'" >&2; exit 1 ;;
esac

case "$(dpkg-deb -f "$deb" Recommends)" in
  *libsndfile1*libasound2*) ;;
  *) echo "package: the sound libraries are not recommended" >&2; exit 1 ;;
esac

command -v lintian >/dev/null || { echo "package: lintian is not installed (scripts/setup.sh)" >&2; exit 1; }
report="$(lintian --fail-on none --display-info "$deb" 2>/dev/null)" || {
  echo "package: lintian could not check $(basename "$deb")" >&2; exit 1; }
found="$(printf '%s\n' "$report" | grep -E '^[EW]: |hardening-|binary-has-unneeded-section|unstripped-binary' || true)"
if [ -n "$found" ]; then
  printf 'package: lintian:\n%s\n' "$found" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
dpkg-deb -x "$deb" "$scratch"
program="$scratch/usr/bin/quillpost"
for f in "$program" "$scratch/usr/share/man/man1/quillpost.1.gz" \
         "$scratch/usr/share/doc/quillpost/copyright" "$scratch/usr/share/doc/quillpost/changelog.gz" \
         "$scratch/usr/share/doc/quillpost/boards.md" "$scratch/usr/share/doc/quillpost/examples/door.cfg"; do
  [ -f "$f" ] || { echo "package: ${f#"$scratch"} is missing" >&2; exit 1; }
done
mandoc -T lint "$scratch/usr/share/man/man1/quillpost.1.gz"

version="$("$program" --version)"
[ "$version" = "Quillpost $(dpkg-deb -f "$deb" Version)" ] || {
  echo "package: --version says '$version'" >&2; exit 1; }

# No console and no configuration file there: one line on stderr, exit 1.
status=0
err="$(cd "$scratch" && QUILLPOST_CONSOLE=none "$program" missing.cfg </dev/null 2>&1 >/dev/null)" || status=$?
if [ "$status" -ne 1 ] || [ "$err" != "quillpost: Configuration file ( missing.cfg ) not found!" ]; then
  echo "package: headless start failure gave $status and '$err'" >&2
  exit 1
fi
echo "package: $(basename "$deb") ($depends) checked, lintian clean"
