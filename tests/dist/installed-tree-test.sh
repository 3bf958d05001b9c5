#!/bin/sh
# Installs the build into a temporary root and checks the tree a package ships: where executables, data and the
# core go, the core's mode and its pinned digest, the launcher on the PATH, and the entries that name paths.
set -u
build="$1"
. "$(dirname "$0")/test-lib.sh"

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
# The manual pages, compressed, free of formatter warnings; the unit's documentation names an installed one.
for page in man1/korvelvpn.1.gz man8/korvelvpn-tunnel.8.gz; do
    if [ -f "$usr/share/man/$page" ]; then
        warnings=$(gzip -dc "$usr/share/man/$page" | groff -man -Tutf8 -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$page: $warnings"
    else
        fail "share/man/$page missing"
    fi
done
documented=$(sed -n 's/^Documentation=man:\([a-z-]*\)(\([0-9]\))$/man\2\/\1.\2.gz/p' "$usr/lib/systemd/system/korvelvpn-tunnel.service")
[ -n "$documented" ] && [ -f "$usr/share/man/$documented" ] || fail "the unit documents no installed manual page"
grep -q '^Keywords=.*VPN;' "$usr/share/applications/com.korvel.vpn.desktop" || fail "the desktop entry has no Keywords"
if command -v desktop-file-validate >/dev/null 2>&1; then
    out=$(desktop-file-validate "$usr/share/applications/com.korvel.vpn.desktop" 2>&1)
    if echo "$out" | grep -q 'error'; then fail "desktop entry: $out"; fi
else
    echo "desktop-file-validate missing (scripts/setup-deps installs it)"
    failures=$((failures + 1))
fi
# The software centres' entry: valid with the tree it is installed in (which finds the launcher entry it names),
# the launcher entry's id as its launchable, its texts in the three languages, this version among its releases.
metainfo="$usr/share/metainfo/com.korvel.vpn.metainfo.xml"
if [ ! -f "$metainfo" ]; then
    fail "share/metainfo/com.korvel.vpn.metainfo.xml missing"
elif command -v appstreamcli >/dev/null 2>&1; then
    out=$(appstreamcli validate-tree --no-net --pedantic "$usr" 2>&1) || fail "metainfo: $out"
    for desktop in $(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo"); do
        [ -f "$usr/share/applications/$desktop" ] || fail "metainfo launches $desktop, which is not installed"
    done
    grep -q '<launchable type="desktop-id">' "$metainfo" || fail "metainfo names no launcher entry"
    for language in zh-Hans ja; do
        grep -q "<summary xml:lang=\"$language\">" "$metainfo" || fail "metainfo: no $language summary"
        grep -q "<p xml:lang=\"$language\">" "$metainfo" || fail "metainfo: no $language description"
    done
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo lists no release $version"
else
    echo "appstreamcli missing (scripts/setup-deps installs it)"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed tree: as expected"
