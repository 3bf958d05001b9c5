#!/bin/sh
# Installs the build into a temporary root and checks the tree a package ships: where executables, data and the
# core go, the core's mode and its pinned digest, the launcher on the PATH, and the entries that name paths.
set -u
build="$1"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

DESTDIR="$root" cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
usr="$root$prefix"
[ -d "$usr" ] || { echo "FAIL: nothing installed under $prefix"; exit 1; }

for exe in korvelvpn korvelvpn-tunnel korvelvpn-activate; do
    [ -f "$usr/libexec/korvelvpn/$exe" ] && [ -x "$usr/libexec/korvelvpn/$exe" ] || fail "libexec/korvelvpn/$exe"
done
[ -L "$usr/bin/korvelvpn" ] || fail "bin/korvelvpn is not a link"
[ "$(readlink -f "$usr/bin/korvelvpn")" = "$(readlink -f "$usr/libexec/korvelvpn/korvelvpn")" ] ||
    fail "bin/korvelvpn does not lead to the application"
case "$(readlink "$usr/bin/korvelvpn")" in /*) fail "bin/korvelvpn is an absolute link" ;; esac

for file in share/korvelvpn/korvelvpn/Info.json share/korvelvpn/korvelvpn/Resources/brand/KorvelBrandMark.svg \
    share/korvelvpn/korvelvpn/Resources/map/ConnectionWorldMap.svg share/korvelvpn/korvelvpn-tunnel/Info.json \
    share/korvelvpn/korvelvpn-tunnel/Resources/CoreArtifacts/review-safe-core-manifest.json \
    share/applications/com.korvel.vpn.desktop lib/systemd/system/korvelvpn-tunnel.service; do
    [ -f "$usr/$file" ] || fail "$file missing"
done
grep -q '"CFBundlePackageType": "APPL"' "$usr/share/korvelvpn/korvelvpn/Info.json" || fail "application package type"
grep -q '"CFBundlePackageType": "SYSX"' "$usr/share/korvelvpn/korvelvpn-tunnel/Info.json" || fail "tunnel package type"
# Nothing of the build tree's bundle layout, and no executable outside libexec, bin and the core's folder.
found=$(find "$root" \( -name Contents -o -name '*.app' -o -name MacOS \) | head -n 1)
[ -z "$found" ] || fail "bundle layout installed: $found"
found=$(find "$usr/share" -type f -perm /111 | head -n 1)
[ -z "$found" ] || fail "executable data: $found"

# The core: 0644, and the very file its manifest pins.
core="$usr/lib/korvelvpn/korvelvpn-tunnel/KorvelWireGuardCore.framework/KorvelWireGuardCore"
if [ -f "$core" ]; then
    [ "$(stat -c %a "$core")" = 644 ] || fail "core mode $(stat -c %a "$core")"
    digest=$(sha256sum "$core" | cut -d' ' -f1)
    grep -q "\"sha256\":\"$digest\"" "$usr/share/korvelvpn/korvelvpn-tunnel/Resources/CoreArtifacts/review-safe-core-manifest.json" ||
        fail "the manifest does not pin the installed core"
else
    fail "core missing"
fi

grep -qx "ExecStart=$prefix/libexec/korvelvpn/korvelvpn-tunnel" "$usr/lib/systemd/system/korvelvpn-tunnel.service" ||
    fail "unit ExecStart"
grep -q ">$prefix/libexec/korvelvpn/korvelvpn-activate<" "$root/usr/share/polkit-1/actions/com.korvel.vpn.activate.policy" ||
    fail "polkit action path"
if command -v desktop-file-validate >/dev/null 2>&1; then
    out=$(desktop-file-validate "$usr/share/applications/com.korvel.vpn.desktop" 2>&1)
    if echo "$out" | grep -q 'error'; then fail "desktop entry: $out"; fi
else
    echo "desktop-file-validate missing (scripts/setup-deps installs it)"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed tree: as expected"
