#!/bin/sh
# Every relative link in the tree's Markdown files names a file or folder that exists, so moving or renaming a
# file cannot leave a page pointing at nothing.
set -u
root="$1"
cd "$root" || exit 1
failures=0
pages=$(find . -name '*.md' -not -path './build*' -not -path './.git/*' -not -path '*/node_modules/*')
[ -n "$pages" ] || { echo "no Markdown files under $root"; exit 1; }
for page in $pages; do
    dir=$(dirname "$page")
    for target in $(grep -o '\]([^) ]*)' "$page" | sed 's/^](//; s/)$//'); do
        case "$target" in
        '#'* | *:*) continue ;;
        esac
        path="${target%%#*}"
        if [ ! -e "$dir/$path" ]; then
            echo "$page: broken link $target"
            failures=$((failures + 1))
        fi
    done
done
[ "$failures" -eq 0 ] || exit 1
