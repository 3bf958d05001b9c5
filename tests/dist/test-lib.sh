# Sourced by the shell tests: a temporary folder of the test's own ($root, removed at exit) and a count of failures.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
