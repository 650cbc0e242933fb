#!/usr/bin/env bash
# Builds Larkspan in release mode, lays out the bundle "Larkspan.app" and packs it as the release
# archive build-release/Larkspan-<version>.tar.gz; prints the archive's SHA-256 for the manifest.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLARKSPAN_TESTS=OFF
cmake --build "$build"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/Larkspan.app"
version=$(sed -n 's/^ShortVersionString=//p' "$stage/Larkspan.app/share/larkspan/Info.ini")
archive="$build/Larkspan-$version.tar.gz"
tar -czf "$archive" -C "$stage" Larkspan.app
echo "$archive"
echo "size $(stat -c %s "$archive")"
echo "sha256 $(sha256sum "$archive" | cut -d' ' -f1)"
