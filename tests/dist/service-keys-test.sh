#!/bin/sh
# The service-key check of the configure step, run alone on a table of settings: what an optimised build refuses.
set -u
script="$1"
key=VbKGFhNvxwvJ40Ma6lZE+Huq5WntpJ3WiHLatOSIgAI=
failures=0

# expected status | build type | further settings
while IFS='|' read -r expected type settings; do
    [ -n "$expected" ] || continue
    # shellcheck disable=SC2086
    cmake -DBUILD_TYPE="$type" $settings -P "$script" >/dev/null 2>&1
    status=$?
    [ "$status" -eq 0 ] && got=ok || got=refused
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $type $settings: $got, expected $expected"
        failures=$((failures + 1))
    fi
done <<TABLE
refused|Release|
refused|RelWithDebInfo|-DKORVEL_TUNNEL_CONFIG_KEY_ID=k1
refused|MinSizeRel|-DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=$key
ok|Release|-DKORVEL_TUNNEL_CONFIG_KEY_ID=k1 -DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=$key
ok|Release|-DKORVEL_ALLOW_MISSING_SERVICE_KEYS=ON
ok|Debug|
ok|Debug|-DKORVEL_TUNNEL_CONFIG_KEY_ID=service.key-2_b
refused|Debug|-DKORVEL_TUNNEL_CONFIG_KEY_ID=k:1
refused|Debug|-DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=VbKGFhNvxwvJ40Ma6lZE+Huq5WntpJ3WiHLatOSIgAI
refused|Debug|-DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=VbKGFhNvxwvJ40Ma6lZE+Huq5WntpJ3WiHLatOSIgAJ=
refused|Debug|-DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=VbKGFhNvxwvJ40Ma6lZE-Huq5WntpJ3WiHLatOSIgAI=
refused|Debug|-DKORVEL_TUNNEL_CONFIG_PUBLIC_KEY=AVbKGFhNvxwvJ40Ma6lZE+Huq5WntpJ3WiHLatOSIgAI=
TABLE

[ "$failures" -eq 0 ] || exit 1
echo "service key settings: all cases as expected"
