"""The probes of the tenant fairness benchmark. For SECONDS, one thread
each asks the quiet tenant's GET /api/v1/me (with QUIET_TOKEN) and a Vector
heartbeat of its agents (AGENTS, "credential hash" lines), one request after
the other, while INFLIGHT threads of the busy tenant (BUSY_TOKEN, and for
enrollments ENROLL_TOKEN) each keep one request of KIND in flight:

  render     POST /api/v1/preview/render of a host of the busy tenant
  explain    POST /api/v1/preview/explain of the same
  import     POST /api/v1/tools/import of a small Telegraf configuration
  chrome     POST /api/v1/tools/tests/import-chrome of a short recording
  enroll     POST /agent/v1/vector/enroll of a new host
  idle       nothing

Each probe runs in a process of its own and the busy callers in
processes of their own (PROCESSES of them, 6 by default), so that a probe's
time is the server's and not that of a client thread waiting for its turn
at the interpreter.

Prints one line per probe: name, requests, refused (503), other non-2xx,
p50 and p99 in milliseconds; then the busy tenant's line: "busy", its
answers, the 503s among them, the other non-2xx among them."""
import http.client
import json
import multiprocessing
import os
import sys
import threading
import time

(port, agent_port, quiet_token, busy_token, enroll_token, agents_file, kind, inflight,
 seconds, host) = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
                   sys.argv[6], sys.argv[7], int(sys.argv[8]), float(sys.argv[9]), sys.argv[10])
agents = [line.split() for line in open(agents_file) if line.strip()]

RECORDING = {"title": "Checkout", "steps": [
    {"type": "navigate", "url": "https://shop.example/",
     "assertedEvents": [{"type": "navigation", "url": "https://shop.example/", "title": "Shop"}]},
    {"type": "click", "selectors": [["aria/Search"]]},
    {"type": "change", "selectors": [["#q"]], "value": "boots"},
    {"type": "change", "selectors": [["#password"]], "value": "hunter2"}]}
TARGET = {"target": {"host": host, "agent_kind": "vector"}}

stop = threading.Event()
lock = threading.Lock()
latencies = {"me": [], "heartbeat": []}
refused = {"me": 0, "heartbeat": 0}
failed = {"me": 0, "heartbeat": 0}
busy = {"answers": 0, "503": 0, "other": 0}
other_statuses = {}
enrolled = [0]


def exchange(conn, method, path, body, headers):
    conn.request(method, path, body, headers)
    response = conn.getresponse()
    response.body = response.read()
    return response


def json_headers(token):
    return {"Authorization": "Bearer " + token, "Content-Type": "application/json"}


def probe(name):
    conn = None
    beat = 0
    while not stop.is_set():
        beat += 1
        if conn is None:
            conn = http.client.HTTPConnection(
                "127.0.0.1", agent_port if name == "heartbeat" else port, timeout=120)
        started = time.monotonic()
        status = 0
        try:
            if name == "me":
                r = exchange(conn, "GET", "/api/v1/me", None,
                             {"Authorization": "Bearer " + quiet_token})
            else:
                credential, artifact = agents[beat % len(agents)]
                body = json.dumps([{"name": "uptime_seconds", "namespace": "vector",
                                    "tags": {"host": "bench"}, "gauge": {"value": 15 * beat}}])
                headers = json_headers(credential)
                headers["X-Taldrin-Artifact"] = artifact
                r = exchange(conn, "POST", "/agent/v1/vector/heartbeat", body, headers)
            status = r.status
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = None
        elapsed = (time.monotonic() - started) * 1000
        with lock:
            latencies[name].append(elapsed)
            if status == 503:
                refused[name] += 1
            elif not 200 <= status < 300:
                failed[name] += 1
        # One request at a time, a little apart, as a user or an agent asks.
        stop.wait(0.02)


def busy_request(conn, n):
    if kind == "render":
        return exchange(conn, "POST", "/api/v1/preview/render", json.dumps(TARGET),
                        json_headers(busy_token))
    if kind == "explain":
        return exchange(conn, "POST", "/api/v1/preview/explain", json.dumps(TARGET),
                        json_headers(busy_token))
    if kind == "import":
        body = {"kind": "telegraf", "file_name": f"edge{n % 50}.conf", "owner": "ops",
                "config": "[[inputs.cpu]]\n  percpu = true\n[[inputs.mem]]\n"
                          "[[outputs.prometheus_client]]\n  listen = \":9273\"\n"}
        return exchange(conn, "POST", "/api/v1/tools/import", json.dumps(body),
                        json_headers(busy_token))
    if kind == "chrome":
        body = {"name": f"checkout-{n % 50}", "owner": "web", "recording": RECORDING}
        return exchange(conn, "POST", "/api/v1/tools/tests/import-chrome", json.dumps(body),
                        json_headers(busy_token))
    with lock:
        enrolled[0] += 1
        serial = enrolled[0]
    body = {"hostname": f"busy-{kind}-{os.getpid()}-{time.monotonic_ns()}-{serial}", "os": "linux",
            "arch": "x86_64", "vector_version": "0.58.0"}
    return exchange(conn, "POST", "/agent/v1/vector/enroll", json.dumps(body),
                    json_headers(enroll_token))


def busy_caller(index):
    conn = None
    n = index * 1_000_000
    while not stop.is_set():
        n += 1
        if conn is None:
            conn = http.client.HTTPConnection(
                "127.0.0.1", agent_port if kind == "enroll" else port, timeout=120)
        wait = 0
        key = "answers"
        try:
            r = busy_request(conn, n)
            if r.status == 503:
                key = "503"
                wait = int(r.getheader("retry-after", "1"))
            elif not 200 <= r.status < 300:
                key = "other"
                with lock:
                    if not other_statuses:
                        print(f"{kind}: {r.status} {r.body[:300]!r}", file=sys.stderr)
                    other_statuses[r.status] = other_statuses.get(r.status, 0) + 1
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = None
            key = "other"
        with lock:
            busy["answers"] += 1
            if key != "answers":
                busy[key] += 1
        if wait:
            stop.wait(wait)


def run_probe(name, begin, results):
    """One probe in its own process, from BEGIN for SECONDS."""
    time.sleep(max(0.0, begin - time.time()))
    t = threading.Thread(target=probe, args=(name,))
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    results.put(("probe", name, latencies[name], refused[name], failed[name]))


def run_busy(indices, end, results):
    """Some of the busy callers in one process, until END."""
    threads = [threading.Thread(target=busy_caller, args=(i,)) for i in indices]
    for t in threads:
        t.start()
    time.sleep(max(0.0, end - time.time()))
    stop.set()
    for t in threads:
        t.join()
    results.put(("busy", dict(busy), dict(other_statuses)))


results = multiprocessing.Queue()
# The busy tenant's requests reach the server before the probes start.
begin = time.time() + (2 if kind != "idle" else 0.2)
end = begin + seconds
workers = []
if kind != "idle":
    processes = min(inflight, int(os.environ.get("PROCESSES", "6")))
    for p in range(processes):
        indices = list(range(p, inflight, processes))
        workers.append(multiprocessing.Process(target=run_busy, args=(indices, end, results)))
probes = [multiprocessing.Process(target=run_probe, args=(k, begin, results)) for k in latencies]
started = time.time()
for w in workers + probes:
    w.start()
for _ in workers + probes:
    item = results.get()
    if item[0] == "probe":
        _, name, values, r, f = item
        latencies[name], refused[name], failed[name] = values, r, f
    else:
        for k, v in item[1].items():
            busy[k] += v
        for k, v in item[2].items():
            other_statuses[k] = other_statuses.get(k, 0) + v
for w in workers + probes:
    w.join()
took = end - started


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0


for name, values in latencies.items():
    print(f"{name} {len(values)} {refused[name]} {failed[name]} {pct(values, 0.5):.1f} "
          f"{pct(values, 0.99):.1f}")
statuses = ",".join(f"{k}:{v}" for k, v in sorted(other_statuses.items())) or "-"
print(f"busy {busy['answers']} {busy['503']} {busy['other']} {busy['answers'] / took:.0f} "
      f"{statuses}")
