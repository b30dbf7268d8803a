# Sourced by the benchmarks and the demo: a private nginx on a free loopback
# port serving $work/www over plain HTTP, or over HTTPS when
# nginx_tls_directory names a directory holding server.crt and server.key;
# stopped (and $work removed) when the script exits.
# With nginx_http2 set the TLS listener offers HTTP/2 too (and keeps a
# connection for any number of requests); with nginx_log set
# every request is logged to $work/nginx/access.log as "connection protocol
# session-reused request".
# Sets: work, port, url (without a trailing slash).
work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers read the tree as another user
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port"
listen="listen 127.0.0.1:$port;"
if [ -n "${nginx_tls_directory:-}" ]; then
  url="https://127.0.0.1:$port"
  listen="listen 127.0.0.1:$port ssl${nginx_http2:+ http2};
    ssl_certificate $nginx_tls_directory/server.crt;
    ssl_certificate_key $nginx_tls_directory/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:sessions:10m;"
  # Past 1,000 requests nginx would send GOAWAY and clients reconnect: a
  # batch of 2,000 objects stays on one connection, as on servers without
  # such a limit.
  [ -n "${nginx_http2:-}" ] && listen="$listen
    keepalive_requests 100000;"
fi
access_log="access_log off;"
if [ -n "${nginx_log:-}" ]; then
  access_log="log_format counted '\$connection \$server_protocol \$ssl_session_reused \$request_uri';
  access_log $work/nginx/access.log counted;"
fi
mkdir -p "$work/www" "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events {}
http {
  $access_log
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    $listen
    root $work/www;
  }
}
CONF
# A caller that sets keep_work keeps $work (a log in it is to be read).
stop() {
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  [ -n "${keep_work:-}" ] || rm -rf "$work"
}
trap stop EXIT
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log"
