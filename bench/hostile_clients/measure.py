"""Correct requests of the hostile-clients benchmark, WORKERS at a time for
SECONDS: "sign-in" POSTs the administrator's sign-in on a new connection
each time (as a browser does), "heartbeat" POSTs Vector heartbeats of the
agents in AGENTS ("credential hash" lines) on kept-alive connections,
"telemetry" POSTs those agents' telemetry reports of about 115 KB each.
Prints: requests, successes (2xx), p50 and p99 in milliseconds, and the
answers other than 2xx by status."""
import http.client
import json
import sys
import threading
import time

kind, port, workers, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
extra = sys.argv[5] if len(sys.argv) > 5 else ""
latencies, failures, lock = [], {}, threading.Lock()

if kind == "sign-in":
    user, password = extra.split(":", 1)
    body = json.dumps({"username": user, "password": password})
else:
    agents = [line.split() for line in open(extra) if line.strip()]


def heartbeat_body(host, beat):
    return json.dumps([
        {"name": "build_info", "namespace": "vector", "tags": {"host": host, "version": "0.46.1"},
         "gauge": {"value": 1}},
        {"name": "uptime_seconds", "namespace": "vector", "tags": {"host": host},
         "gauge": {"value": 15 * beat}}])


def telemetry_body(host):
    # Internal metrics of a busy Vector: about 115 KB in all.
    metrics = []
    for i in range(450):
        metrics.append({"name": "component_sent_events_total", "namespace": "vector",
                        "kind": "absolute", "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                        "tags": {"component_id": f"sink_{i}", "component_kind": "sink",
                                 "component_type": "http", "host": host},
                        "counter": {"value": 1000 + i}})
    return json.dumps(metrics)


def work(index):
    end = time.monotonic() + seconds
    conn, beat = None, 0
    while time.monotonic() < end:
        beat += 1
        started = time.monotonic()
        status = 0
        try:
            if kind == "sign-in":
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("POST", "/api/v1/auth/local/login", body,
                             {"Content-Type": "application/json"})
                response = conn.getresponse()
                response.read()
                status = response.status
                conn.close()
            else:
                credential, artifact = agents[(index + beat * workers) % len(agents)]
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                headers = {"Content-Type": "application/json",
                           "Authorization": "Bearer " + credential,
                           "X-Taldrin-Artifact": artifact}
                if kind == "telemetry":
                    headers["X-Taldrin-Telemetry-Version"] = "1"
                    conn.request("POST", "/agent/v1/vector/telemetry",
                                 telemetry_body(f"host-{index}"), headers)
                else:
                    conn.request("POST", "/agent/v1/vector/heartbeat",
                                 heartbeat_body(f"host-{index}", beat), headers)
                response = conn.getresponse()
                response.read()
                status = response.status
                if response.getheader("connection", "").lower() == "close":
                    conn.close()
                    conn = None
        except (OSError, http.client.HTTPException) as e:
            status = type(e).__name__
            if conn is not None:
                conn.close()
            conn = None
        elapsed = (time.monotonic() - started) * 1000
        with lock:
            latencies.append(elapsed)
            if not (isinstance(status, int) and 200 <= status < 300):
                failures[str(status)] = failures.get(str(status), 0) + 1


threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
latencies.sort()
n = len(latencies)
ok = n - sum(failures.values())
p = lambda q: latencies[min(n - 1, int(q * n))] if n else 0
print(n, ok, f"{p(0.50):.2f}", f"{p(0.99):.2f}",
      " ".join(f"{k}={v}" for k, v in sorted(failures.items())) or "-")
