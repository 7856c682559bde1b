#!/usr/bin/env bash
# Wall time of "halvirvpn account session" next to curl making the same
# request (same URL, same bearer token) against the stand-in control service,
# over http and over https (test CA), in one run. Prints hyperfine's tables
# and the ratio of the medians (halvirvpn / curl).
#
#   bench/account_session.sh [runs]     (HALVIRVPN_BUILD_DIR defaults to build/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-30}
program=${HALVIRVPN_BUILD_DIR:-$PWD/build}/halvirvpn
token=bench-session-token

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY ALL_PROXY all_proxy

start_service() {  # name, extra options
  local out=$work/$1.out
  /usr/bin/python3 tests/support/control_service.py --user bench:bench-pass --login-token "$token" "${@:2}" >"$out" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
}

median() {  # hyperfine JSON, command index
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$@"
}

for scheme in http https; do
  home=$work/home-$scheme
  mkdir -p "$home" "$work/tls"
  if [ "$scheme" = https ]; then start_service https --tls "$work/tls"; else start_service http; fi
  read -r url ca <"$work/$scheme.out"
  curl_tls=()
  [ -n "${ca:-}" ] && curl_tls=(--cacert "$ca")
  export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data SSL_CERT_FILE=${ca:-}
  echo bench-pass | "$program" account login --url "$url" --username bench >/dev/null

  echo "== $scheme: $url/v1/session, $runs runs each"
  hyperfine --warmup 3 --runs "$runs" --style basic --export-json "$work/$scheme.json" \
    -n halvirvpn "$program account session" \
    -n curl "curl -sS --fail ${curl_tls[*]} -H 'Authorization: Bearer $token' $url/v1/session"
  ours=$(median "$work/$scheme.json" 0)
  theirs=$(median "$work/$scheme.json" 1)
  /usr/bin/python3 -c 'import sys; o,t=map(float,sys.argv[1:]); print(f"{sys.argv[0]}median halvirvpn {o*1e3:.2f} ms, curl {t*1e3:.2f} ms, ratio {o/t:.2f}")' \
    "$ours" "$theirs" | sed "s/^-c/$scheme: /"
  echo
done
