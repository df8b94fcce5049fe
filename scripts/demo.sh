#!/usr/bin/env bash
# The demo: shows what this build of the daemon does. For now that is its start sequence with a
# throw-away configuration (key generation, the saved file, the log); the tunnels arrive with
# the controller connection and the data plane.
set -euo pipefail
build=${1:-build}
daemon="$build/src/daemon/veltraned"

echo "== veltraned --version"
"$daemon" --version

work=$(mktemp -d /tmp/veltrane-demo-XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/config.json" <<JSON
{
    "controller": {"address": "127.0.0.1", "port": 8443},
    "client": {"name": "demo-node", "domain": "demo", "password": "demo-secret", "role": "U",
               "log_file": "$work/veltrane.log", "log_level": "debug"},
    "wireguard": {"device": "vtdemo$$"}
}
JSON
chmod 0644 "$work/config.json"

echo "== veltraned -c $work/config.json  (no key in the file yet)"
"$daemon" -c "$work/config.json" || true
echo "== the daemon's log"
cat "$work/veltrane.log"
echo "== the configuration file now ($(stat -c %a "$work/config.json")), keys generated:"
grep -E '"(private|public)_key"' "$work/config.json" | sed 's/"private_key": ".*"/"private_key": "*****"/'
