#!/bin/sh
# Fails when a binary needs a Qt GUI library, directly (readelf) or through another library (ldd).
set -eu
binary="$1"
found=$( { readelf -d "$binary" | grep NEEDED; ldd "$binary"; } | grep -Eo 'libQt6(Gui|Widgets|Svg|OpenGL|XcbQpa)\.so[.0-9]*' | sort -u || true)
if [ -n "$found" ]; then
  echo "$binary links GUI libraries: $found"
  exit 1
fi
echo "$binary links no GUI library"
