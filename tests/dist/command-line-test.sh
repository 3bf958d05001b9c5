#!/bin/sh
# Both executables answer --help and --version as child processes, with no display, no session bus and a PATH
# whose pkexec, systemctl and nft only leave a mark: printed and status 0, no window, no privilege asked for, no
# service touched, nothing made in the home or runtime folder. The tunnel host started by hand without
# CAP_NET_ADMIN says what it needs.
#   command-line-test.sh <korvelvpn> <korvelvpn-tunnel> <version>
set -u
app="$1"
host="$2"
version="$3"
. "$(dirname "$0")/test-lib.sh"

mkdir -p "$root/bin" "$root/home" "$root/run" "$root/exe"
chmod 0755 "$root" "$root/exe"
chmod 0700 "$root/run"
for tool in pkexec systemctl nft pkttyagent; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/marks"\n' "$tool" "$root" >"$root/bin/$tool"
    chmod 0755 "$root/bin/$tool"
done
# Runs the executable with the test's folders; its status in $status, its output in out and err.
run() {
    status=0
    env -i PATH="$root/bin:/usr/bin:/bin" HOME="$root/home" XDG_RUNTIME_DIR="$root/run" LANG=C.UTF-8 \
        timeout 20 "$@" >"$root/out" 2>"$root/err" || status=$?
}
untouched() {
    [ ! -e "$root/marks" ] || fail "$1: ran $(cat "$root/marks")"
    made=$(find "$root/home" "$root/run" -mindepth 1 | head -n 3)
    [ -z "$made" ] || fail "$1: made $made"
    rm -f "$root/marks"
}

# The tunnel host runs as an ordinary user (nobody, when the test runs as root) from a copy outside the build tree,
# which such a user may not be able to reach: a host that failed to answer could change nothing on the machine.
cp "$host" "$root/exe/korvelvpn-tunnel"
chmod 0755 "$root/exe/korvelvpn-tunnel"
host_by_hand() {
    if [ "$(id -u)" = 0 ]; then
        run setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all "$root/exe/korvelvpn-tunnel" "$@"
    else
        run "$root/exe/korvelvpn-tunnel" "$@"
    fi
}
# Runs the application, or the tunnel host by hand.
run_exe() {
    exe=$1
    shift
    if [ "$exe" = "$host" ]; then host_by_hand "$@"; else run "$exe" "$@"; fi
}

for exe in "$app" "$host"; do
    name=$(basename "$exe")
    for option in --help -h; do
        run_exe "$exe" "$option"
        [ "$status" = 0 ] || fail "$name $option: status $status: $(head -c 300 "$root/err")"
        grep -q "^Usage: $name " "$root/out" || fail "$name $option: no usage line: $(head -c 300 "$root/out")"
        grep -q "$name(" "$root/out" || fail "$name $option: names no manual page"
        untouched "$name $option"
    done
    run_exe "$exe" --version
    [ "$status" = 0 ] || fail "$name --version: status $status"
    [ "$(cat "$root/out")" = "$name $version" ] || fail "$name --version: $(head -c 300 "$root/out")"
    untouched "$name --version"
done

# The application leaves other arguments (links, Qt's own options) for later; the first answer wins.
run "$app" https://korvelvpn.com/ --version --help
[ "$status" = 0 ] && [ "$(cat "$root/out")" = "korvelvpn $version" ] || fail "korvelvpn: a link before --version"
untouched "korvelvpn with a link"

# Two dashes and not its own: refused with the usage, before anything starts. Its own options and Qt's (one dash)
# are left for later, so --version after them is still answered.
for refused in --bogus --tab --version=1 --helpme "https://korvelvpn.com/ --bogus"; do
    # shellcheck disable=SC2086
    run "$app" $refused --version
    [ "$status" = 2 ] || fail "korvelvpn $refused: status $status"
    grep -q "^korvelvpn: unknown option '--" "$root/err" && grep -q "^Usage: korvelvpn " "$root/err" ||
        fail "korvelvpn $refused: $(head -c 300 "$root/err")"
    [ ! -s "$root/out" ] || fail "korvelvpn $refused printed $(head -c 300 "$root/out")"
    untouched "korvelvpn $refused"
done
for left in --tab=locations --tab=bogus -reverse "-style fusion"; do
    # shellcheck disable=SC2086
    run "$app" $left https://korvelvpn.com/ --version
    [ "$status" = 0 ] && [ "$(cat "$root/out")" = "korvelvpn $version" ] || fail "korvelvpn $left: status $status"
    untouched "korvelvpn $left"
done

host_by_hand --foreground
[ "$status" = 2 ] || fail "korvelvpn-tunnel --foreground: status $status"
grep -q "unknown argument '--foreground'" "$root/err" && grep -q "korvelvpn-tunnel --help" "$root/err" ||
    fail "korvelvpn-tunnel --foreground: $(head -c 300 "$root/err")"
untouched "korvelvpn-tunnel --foreground"

host_by_hand
[ "$status" = 1 ] || fail "korvelvpn-tunnel by hand: status $status"
grep -q "needs CAP_NET_ADMIN" "$root/err" && grep -q "korvelvpn-tunnel.service" "$root/err" ||
    fail "korvelvpn-tunnel by hand does not say what it needs: $(head -c 300 "$root/err")"
untouched "korvelvpn-tunnel by hand"

[ "$failures" -eq 0 ] || exit 1
echo "command line: answered without starting anything"
