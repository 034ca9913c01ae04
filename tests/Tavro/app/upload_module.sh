#!/usr/bin/env bash
# The application as installed uploads through its upload module: a run without
# upload maps neither the module nor Qt Network; with upload on, it loads the
# module from beside the executable and delivers the stored samples to a local
# HTTPS collector (a stand-in with a certificate of its own, verification off).
# Headless, on a private session bus.
set -euo pipefail
app=${1:?tavro-endpoint built beside its upload module}

. "$(dirname "$0")/xvfb_session.sh"
xvfb_session_begin TAVRO_UPLOAD_HOME tavro-upload "$@"
unset DISPLAY

module=$(dirname "$app")/libtavro-upload.so
[ -f "$module" ] || { echo "FAIL: no upload module beside $app" >&2; exit 1; }

# The collector stand-in: answers the health check and accepts every batch,
# writing each body it got to received.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -keyout "$home/key.pem" -out "$home/cert.pem" >/dev/null 2>&1
cat >"$home/collector.py" <<'PY'
import gzip, http.server, ssl, sys
home = sys.argv[1]
class Collector(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.answer(b'{"text":"HEC is healthy","code":17}')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        with open(home + "/received", "ab") as f:
            f.write(body + b"\n")
        self.answer(b'{"text":"Success","code":0}')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Collector)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(home + "/cert.pem", home + "/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(home + "/port", "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
python3 "$home/collector.py" "$home" &
pids+=("$!")
port_known() { [ -s "$home/port" ]; }
wait_for 30 port_known || { echo "FAIL: the collector stand-in did not start" >&2; exit 1; }
port=$(cat "$home/port")

mkdir -p "$XDG_CONFIG_HOME/com.menix.tavro"
prefs=$XDG_CONFIG_HOME/com.menix.tavro/preferences.json
mapped() { grep -q "$1" "/proc/$app_pid/maps"; }
stop_app() {
  kill "$app_pid"
  local status=0
  wait "$app_pid" || status=$?
  [ "$status" = 0 ] || [ "$status" = 143 ] || fail "the application ended with $status"
}

# Without upload.
echo '{"intervalSeconds": 1, "headlessMode": true, "autoStart": true, "uploadEnabled": false}' >"$prefs"
start_app app.out
wait_for 60 sample_stored || fail "no sample stored"
mapped libtavro-upload.so && fail "the upload module is mapped in a run without upload"
mapped libQt6Network && fail "Qt Network is mapped in a run without upload"
stop_app

# With upload on: the samples of both runs reach the collector.
cat >"$prefs" <<JSON
{"intervalSeconds": 1, "headlessMode": true, "autoStart": true, "uploadEnabled": true,
 "hecEndpoint": "https://127.0.0.1:$port/services/collector/event", "hecToken": "upload-module-test",
 "verifySSL": false, "uploadIntervalMinutes": 1}
JSON
start_app app2.out
delivered() { grep -qs '"hostname"' "$home/received"; }
wait_for 150 delivered || fail "no samples reached the collector stand-in"
mapped "$module" || fail "the upload module is not mapped from beside the executable"

stop_app
if [ "$failures" -gt 0 ]; then
  sed 's/^/app: /' "$home/app.out" "$home/app2.out" >&2
  exit 1
fi
echo "PASS: the upload module loaded for upload only"
