# Sourced by the shell tests: a temporary folder of the test's own ($root, removed at exit) and a count of failures.
# Without a folder of its own a test would make its stubs and files at the machine's root (mktemp fails on a full
# disk): it stops instead.
root=$(mktemp -d) && [ -d "$root" ] || { echo "FAIL: no temporary folder could be made" >&2; exit 1; }
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
