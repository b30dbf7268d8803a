# Sourced by the benchmarks that speak HTTPS: loopback_nginx.sh over TLS, with
# a certificate from a CA made here that SSL_CERT_FILE names, answering once
# this returns; and start_relay DELAY_MS [RATE_MBIT], which puts
# delay_relay.py in front of it (at relay_url) until stop_relay or the end.
tls=$(mktemp -d)
# shellcheck source=demo_ca.sh
source benchmarks/demo_ca.sh
make_demo_ca "$tls"
nginx_tls_directory=$tls
# shellcheck source=loopback_nginx.sh
source benchmarks/loopback_nginx.sh
export SSL_CERT_FILE=$tls/ca.crt
relay_pid=
start_relay() {
  local relay_port
  stop_relay
  relay_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 benchmarks/delay_relay.py "$relay_port" "$port" "$@" >"$work/relay.out" &
  relay_pid=$!
  for _ in $(seq 50); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
  relay_url="https://127.0.0.1:$relay_port"
}
stop_relay() {
  if [[ -n $relay_pid ]]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  relay_pid=
}
trap 'stop_relay; stop; rm -rf "$tls"' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "$url/" && break; sleep 0.1; done
