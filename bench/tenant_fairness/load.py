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
  mcp        POST /mcp: a tools/call of taldrin_stage "changeset validate" of
             the busy tenant's draft of four heavy Tests (BUSY_DRAFT)
  keyed      POST /api/v1/preview/validate of four heavy Tests, each with an
             Idempotency-Key of its own
  cloud      POST /api/v1/connections/grafana-cloud/discover with a Cloud
             token (CLOUD_TOKEN), against the fake Cloud API
  h2unread   HTTP/2 connections (cleartext, prior knowledge) that ask for the
             busy tenant's list of change sets (about 3 MB) with a flow
             control window of 0 and so take none of it; each caller keeps
             its connection while its answer is held, and opens another
             when the server ends it or refuses the answer
  idle       nothing
  idle-KIND  nothing, with KIND's third probe

For the four kinds above, a third probe, "same": the quiet tenant's own
request of that kind, one after the other, by its administrator
(SAME_TOKEN): an MCP validate of its light draft (QUIET_DRAFT), a keyed
preview of a light Test, a Cloud discovery, or its own list of change sets
on an HTTP/2 connection that reads its answer. An MCP call answered with a
JSON-RPC error "busy" counts as refused, one without a result as failed.
Those of the environment (BUSY_DRAFT, QUIET_DRAFT, CLOUD_TOKEN,
SAME_TOKEN) are set by bench/tenant_fairness.sh; with PROBE_DEBUG set,
each probe that is not answered 2xx prints its status on standard error.

Each probe runs in a process of its own and the busy callers in
processes of their own (PROCESSES of them, 6 by default), so that a probe's
time is the server's and not that of a client thread waiting for its turn
at the interpreter.

Prints one line per probe: name, requests, refused (503), other non-2xx,
p50 and p99 in milliseconds; then the busy tenant's line: "busy", its
answers, the refusals among them (503, and the "busy" of an MCP call or of
the Cloud), the other non-2xx among them."""
import http.client
import json
import multiprocessing
import os
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h2wire  # noqa: E402
from tests_text import HEAVY_FILES, LIGHT_FILES  # noqa: E402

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
HEAVY_BODY = json.dumps({"changes": HEAVY_FILES})
LIGHT_BODY = json.dumps({"changes": LIGHT_FILES})
SAME_KINDS = ("mcp", "keyed", "cloud", "h2unread")
busy_draft = os.environ.get("BUSY_DRAFT", "")
quiet_draft = os.environ.get("QUIET_DRAFT", "")
cloud_token = os.environ.get("CLOUD_TOKEN", "")
same_token = os.environ.get("SAME_TOKEN", "")
# The kind whose third probe runs (the kind, or an idle run's "idle-KIND").
same_kind = kind.removeprefix("idle-")
CHANGE_SETS = "/api/v1/change-sets"
MCP_HEADERS = {"Content-Type": "application/json",
               "Accept": "application/json, text/event-stream",
               "MCP-Protocol-Version": "2025-06-18"}

stop = threading.Event()
lock = threading.Lock()
latencies = {"me": [], "heartbeat": []}
if same_kind in SAME_KINDS:
    latencies["same"] = []
if kind.startswith("idle-"):
    latencies = {"same": []}
refused = {name: 0 for name in latencies}
failed = {name: 0 for name in latencies}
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


def mcp_headers(token, session):
    headers = dict(MCP_HEADERS, Authorization="Bearer " + token)
    if session:
        headers["Mcp-Session-Id"] = session
    return headers


def mcp_start(conn, token):
    """An MCP client's initialize on a new connection; the session id the
    server gives, if any."""
    body = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                       "clientInfo": {"name": "tenant-fairness-bench", "version": "1"}}}
    r = exchange(conn, "POST", "/mcp", json.dumps(body), mcp_headers(token, None))
    if r.status != 200:
        raise http.client.HTTPException(f"initialize: {r.status}")
    session = r.getheader("mcp-session-id")
    note = {"jsonrpc": "2.0", "method": "notifications/initialized"}
    exchange(conn, "POST", "/mcp", json.dumps(note), mcp_headers(token, session))
    return session


def mcp_validate(conn, token, session, draft, n):
    """A tools/call of taldrin_stage "changeset validate DRAFT": its HTTP
    status, or 503 for a JSON-RPC error "busy" and 599 for an answer with
    neither result nor that error."""
    body = {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "taldrin_stage",
                       "arguments": {"args": ["changeset", "validate", str(draft)]}}}
    r = exchange(conn, "POST", "/mcp", json.dumps(body), mcp_headers(token, session))
    if r.status != 200:
        return r
    answer = json.loads(r.body)
    if "result" not in answer:
        r.status = 503 if str(answer.get("error", {}).get("message", "")).startswith("busy") else 599
    return r


def refused_answer(r):
    """503, or the Cloud's "busy" (422 "Cloud provider operations are busy;
    retry shortly"): the server refused the request for want of room."""
    return r.status == 503 or (r.status == 422 and b"are busy; retry shortly" in r.body)


def same_request(conn, state, n):
    """The quiet tenant's own request of the kind: its status."""
    if same_kind == "mcp":
        if "session" not in state:
            state["session"] = mcp_start(conn, same_token)
        return mcp_validate(conn, same_token, state["session"], quiet_draft, n).status
    if same_kind == "keyed":
        headers = json_headers(same_token)
        headers["Idempotency-Key"] = str(uuid.uuid4())
        return exchange(conn, "POST", "/api/v1/preview/validate", LIGHT_BODY, headers).status
    if same_kind == "cloud":
        r = exchange(conn, "POST", "/api/v1/connections/grafana-cloud/discover",
                     json.dumps({"credential": cloud_token, "connection_id": None}),
                     json_headers(same_token))
        return 503 if refused_answer(r) else r.status
    h2 = h2wire.Connection(port, 65535, 120)
    try:
        status = h2.get(CHANGE_SETS, same_token)
        if status == 200:
            h2.read_to_end()
        return status
    finally:
        h2.close()


def probe(name):
    conn = None
    beat = 0
    state = {}
    while not stop.is_set():
        beat += 1
        if conn is None:
            conn = http.client.HTTPConnection(
                "127.0.0.1", agent_port if name == "heartbeat" else port, timeout=120)
            state = {}
        started = time.monotonic()
        status = 0
        try:
            if name == "same":
                status = same_request(conn, state, beat)
                r = None
            elif name == "me":
                r = exchange(conn, "GET", "/api/v1/me", None,
                             {"Authorization": "Bearer " + quiet_token})
            else:
                credential, artifact = agents[beat % len(agents)]
                body = json.dumps([{"name": "uptime_seconds", "namespace": "vector",
                                    "tags": {"host": "bench"}, "gauge": {"value": 15 * beat}}])
                headers = json_headers(credential)
                headers["X-Taldrin-Artifact"] = artifact
                r = exchange(conn, "POST", "/agent/v1/vector/heartbeat", body, headers)
            if r is not None:
                status = r.status
        except (OSError, http.client.HTTPException, ValueError):
            conn.close()
            conn = None
        elapsed = (time.monotonic() - started) * 1000
        if os.environ.get("PROBE_DEBUG") and not 200 <= status < 300:
            print(f"{name}: {status}", file=sys.stderr)
        with lock:
            latencies[name].append(elapsed)
            if status == 503:
                refused[name] += 1
            elif not 200 <= status < 300:
                failed[name] += 1
        # One request at a time, a little apart, as a user or an agent asks.
        stop.wait(0.02)


def busy_request(conn, n, state):
    if kind == "mcp":
        if "session" not in state:
            state["session"] = mcp_start(conn, busy_token)
        return mcp_validate(conn, busy_token, state["session"], busy_draft, n)
    if kind == "keyed":
        headers = json_headers(busy_token)
        headers["Idempotency-Key"] = str(uuid.uuid4())
        return exchange(conn, "POST", "/api/v1/preview/validate", HEAVY_BODY, headers)
    if kind == "cloud":
        return exchange(conn, "POST", "/api/v1/connections/grafana-cloud/discover",
                        json.dumps({"credential": cloud_token, "connection_id": None}),
                        json_headers(busy_token))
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


def count_busy(key, status=None):
    with lock:
        busy["answers"] += 1
        if key != "answers":
            busy[key] += 1
        if key == "other" and status is not None:
            other_statuses[status] = other_statuses.get(status, 0) + 1


def unread_caller():
    """One connection at a time that asks for the large list and takes
    none of it, kept while the server holds its answer."""
    while not stop.is_set():
        h2 = None
        wait = 0
        try:
            h2 = h2wire.Connection(port, 0, 120)
            status = h2.get(CHANGE_SETS, busy_token)
            if status == 200:
                count_busy("answers")
                # Held until the server ends it (its write time) or the run ends.
                h2.sock.settimeout(0.5)
                while not stop.is_set():
                    try:
                        h2.frames()
                    except TimeoutError:
                        pass
            elif status in (0, 503):
                # Refused (503), or its stream reset before an answer.
                count_busy("503")
                wait = 1
            else:
                count_busy("other", status)
        except (OSError, ValueError):
            pass
        finally:
            if h2 is not None:
                h2.close()
        if wait:
            stop.wait(wait)


def busy_caller(index):
    if kind == "h2unread":
        return unread_caller()
    conn = None
    state = {}
    n = index * 1_000_000
    while not stop.is_set():
        n += 1
        if conn is None:
            conn = http.client.HTTPConnection(
                "127.0.0.1", agent_port if kind == "enroll" else port, timeout=120)
            state = {}
        wait = 0
        key = "answers"
        status = None
        try:
            r = busy_request(conn, n, state)
            if refused_answer(r):
                key = "503"
                # A refusal without Retry-After (an MCP call's "busy", the
                # Cloud's) is tried again at once.
                wait = int(r.getheader("retry-after", "0"))
            elif not 200 <= r.status < 300:
                key = "other"
                status = r.status
                with lock:
                    if not other_statuses:
                        print(f"{kind}: {r.status} {r.body[:300]!r}", file=sys.stderr)
        except (OSError, http.client.HTTPException, ValueError):
            conn.close()
            conn = None
            key = "other"
        count_busy(key, status)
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
begin = time.time() + (2 if not kind.startswith("idle") else 0.2)
end = begin + seconds
workers = []
if not kind.startswith("idle"):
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
