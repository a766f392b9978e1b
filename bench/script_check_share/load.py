"""The probes of the script check share benchmark: for SECONDS, one thread
each asks another tenant's GET /api/v1/me, a Vector heartbeat (agents of
AGENTS, "credential hash" lines) and another tenant's one-file preview,
one request after the other, while INFLIGHT threads of the heavy caller
(a viewer of the first tenant) each keep one preview of four Tests in
flight whose scripts run to the check's limit (after a 503 a thread waits
the answer's Retry-After, as a client should). Prints one line per probe:
name, requests, non-2xx answers, p50 and p99 in milliseconds; then the
heavy caller's answers: 200s, 503s, others."""
import http.client
import json
import sys
import threading
import time

(port, agent_port, heavy_token, other_token, agents_file, inflight,
 seconds) = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
             int(sys.argv[6]), float(sys.argv[7]))
agents = [line.split() for line in open(agents_file) if line.strip()]


def test_file(name, script):
    return (f'apiVersion = "v1"\nkind = "Test"\n\n[metadata]\nname = "{name}"\nowner = "admins"\n\n'
            f"[spec]\ntimeout = \"30s\"\nscript = '''{script}'''\n[spec.browser]\n"
            'startUrl = "https://shop.example/"\n')


heavy_body = json.dumps({"changes": [
    {"path": f"tests/{n}.toml", "content": test_file(n, "x = " + "7" * 250_000 + "n;")}
    for n in "abcd"]})
light_body = json.dumps({"changes": [
    {"path": "tests/light.toml",
     "content": test_file("light", 'app.click({ role: "button", name: "OK" });')}]})

stop = threading.Event()
lock = threading.Lock()
latencies = {"me": [], "heartbeat": [], "preview": []}
failures = {"me": 0, "heartbeat": 0, "preview": 0}
heavy = {"200": 0, "503": 0, "other": 0}


def exchange(conn, method, path, body, headers):
    conn.request(method, path, body, headers)
    response = conn.getresponse()
    response.read()
    return response


def probe(kind):
    conn = None
    beat = 0
    while not stop.is_set():
        beat += 1
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", agent_port if kind == "heartbeat" else port,
                                              timeout=120)
        started = time.monotonic()
        status = 0
        try:
            if kind == "me":
                r = exchange(conn, "GET", "/api/v1/me", None,
                             {"Authorization": "Bearer " + other_token})
            elif kind == "preview":
                r = exchange(conn, "POST", "/api/v1/preview/validate", light_body,
                             {"Authorization": "Bearer " + other_token,
                              "Content-Type": "application/json"})
            else:
                credential, artifact = agents[beat % len(agents)]
                body = json.dumps([{"name": "uptime_seconds", "namespace": "vector",
                                    "tags": {"host": "bench"}, "gauge": {"value": 15 * beat}}])
                r = exchange(conn, "POST", "/agent/v1/vector/heartbeat", body,
                             {"Authorization": "Bearer " + credential,
                              "X-Taldrin-Artifact": artifact,
                              "Content-Type": "application/json"})
            status = r.status
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = None
        elapsed = (time.monotonic() - started) * 1000
        with lock:
            latencies[kind].append(elapsed)
            if not 200 <= status < 300:
                failures[kind] += 1
        # One request at a time, a little apart, as a user or an agent asks.
        stop.wait(0.05)


def heavy_caller():
    conn = None
    while not stop.is_set():
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        wait = 0
        try:
            r = exchange(conn, "POST", "/api/v1/preview/validate", heavy_body,
                         {"Authorization": "Bearer " + heavy_token,
                          "Content-Type": "application/json"})
            key = str(r.status) if r.status in (200, 503) else "other"
            if r.status == 503:
                wait = int(r.getheader("retry-after", "1"))
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = None
            key = "other"
        with lock:
            heavy[key] += 1
        if wait:
            stop.wait(wait)


threads = [threading.Thread(target=heavy_caller) for _ in range(inflight)]
for t in threads:
    t.start()
# The heavy previews reach the server before the probes start.
time.sleep(3 if inflight else 0)
probes = [threading.Thread(target=probe, args=(k,)) for k in latencies]
for t in probes:
    t.start()
time.sleep(seconds)
stop.set()
for t in probes + threads:
    t.join()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0


for kind, values in latencies.items():
    print(f"{kind} {len(values)} {failures[kind]} {pct(values, 0.5):.1f} {pct(values, 0.99):.1f}")
print(f"heavy {heavy['200']} {heavy['503']} {heavy['other']}")
