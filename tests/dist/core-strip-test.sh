#!/bin/sh
# The core's manifest is written over a library the build strips; a packager's tools strip it again. Writes a
# manifest over a copy of an unstripped core as an optimised build does, then strips that copy as dh_strip strips a
# shared library (its options; and dh_strip itself over a staged package tree where debhelper is installed) and
# expects the very file the manifest pins.
#   core-strip-test.sh <cmake> <WriteCoreArtifact.cmake> <unstripped core library> <strip>
set -u
cmake="$1"
script="$2"
library="$3"
strip="$4"
. "$(dirname "$0")/test-lib.sh"

bundle="$root/tunnel.systemextension/Contents"
binary="$bundle/Frameworks/Core.framework/Core"
mkdir -p "$(dirname "$binary")"
cp "$library" "$binary"
"$cmake" -DMANIFEST_DIR="$bundle/Resources/CoreArtifacts" -DMANIFEST_NAME=review-safe-core-manifest \
    -DBINARY="$binary" -DBINARY_NAME=Frameworks/Core.framework/Core -DID=korvel-wireguard-baseline -DVERSION=1.0.0 \
    -DSOURCE=core/ -DLICENSE=Proprietary -DARCH=x86_64 -DSTRIP="$strip" -P "$script" >"$root/write.log" 2>&1 ||
    { cat "$root/write.log"; exit 1; }
pinned=$(sed -n 's/.*"platforms": {"macos": {.*"sha256":"\([0-9a-f]*\)".*/\1/p' \
    "$bundle/Resources/CoreArtifacts/review-safe-core-manifest.json")
[ "$pinned" = "$(sha256sum "$binary" | cut -d' ' -f1)" ] || fail "the manifest does not pin the stripped core"
cmp -s "$library" "$binary" && fail "the build did not strip the core"

# dh_strip's options for a shared library (debhelper 13, a file that is not executable).
cp "$binary" "$root/again"
"$strip" --remove-section=.comment --remove-section=.note --strip-unneeded "$root/again"
cmp -s "$binary" "$root/again" || fail "dh_strip's options change the core the manifest pins"

if command -v dh_strip >/dev/null 2>&1; then
    source="$root/source"
    staged="$source/debian/korvelvpn/usr/lib/korvelvpn/korvelvpn-tunnel/KorvelWireGuardCore.framework"
    mkdir -p "$staged"
    install -m 0644 "$binary" "$staged/KorvelWireGuardCore"
    cat >"$source/debian/control" <<'EOF'
Source: korvelvpn
Maintainer: korvelVPN <support@korvelvpn.com>
Build-Depends: debhelper-compat (= 13)

Package: korvelvpn
Architecture: any
Description: strip check
 strip check
EOF
    cat >"$source/debian/changelog" <<'EOF'
korvelvpn (1.0.0) stable; urgency=medium

  * strip check

 -- korvelVPN <support@korvelvpn.com>  Sun, 27 Dec 2026 12:00:00 +0000
EOF
    if (cd "$source" && env -u DEB_BUILD_OPTIONS dh_strip >"$root/dh_strip.log" 2>&1); then
        cmp -s "$binary" "$staged/KorvelWireGuardCore" || fail "dh_strip changes the core the manifest pins"
    else
        cat "$root/dh_strip.log"
        fail "dh_strip did not run"
    fi
else
    echo "dh_strip missing (scripts/setup-deps --package installs debhelper): checked its options only"
fi

[ "$failures" -eq 0 ] || exit 1
echo "core strip: the pinned core survives dh_strip"
