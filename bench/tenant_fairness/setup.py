"""What the tenant fairness benchmark's heavier kinds need, made through
the API of the server on PORT: each tenant lets MCP clients in (a merged
Settings "assistant" with mcp = true, approved by the tenant's second
administrator), the busy tenant has a draft of four Tests whose scripts
run to the check's limit and change sets whose list is about 3 MB, and
the quiet tenant a draft of one light Test. Prints the numbers of the two
drafts: "BUSY QUIET".

  setup.py PORT QUIET_ADMIN QUIET_REVIEWER BUSY_ADMIN BUSY_REVIEWER"""
import http.client
import json
import sys
import time

from tests_text import HEAVY_FILES, LIGHT_FILES

port, quiet, quiet_reviewer, busy, busy_reviewer = int(sys.argv[1]), *sys.argv[2:6]

SETTINGS = ('apiVersion = "v1"\nkind = "Settings"\n\n[metadata]\nname = "assistant"\n'
            'owner = "admins"\n\n[spec]\nmcp = true\n')


def call(method, path, token, body=None, expect=(200, 201, 202)):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, None if body is None else json.dumps(body),
                 {"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    response = conn.getresponse()
    text = response.read()
    conn.close()
    if response.status not in expect:
        sys.exit(f"setup: {method} {path}: {response.status} {text[:300]!r}")
    return json.loads(text) if text else None


def merged(token, reviewer, changes):
    created = call("POST", "/api/v1/change-sets", token, {"title": "bench", "changes": changes})
    path = f"/api/v1/change-sets/{created['id']}"
    call("POST", path + "/validate", token, {})
    for _ in range(600):
        current = call("GET", path, token)
        if current["validated"]:
            break
        time.sleep(0.1)
    else:
        sys.exit("setup: the Settings change set was not validated")
    digest = current["digest"]
    call("POST", path + "/submit", token, {"digest": digest})
    call("POST", path + "/reviews", reviewer, {"decision": "approve", "digest": digest})
    call("POST", path + "/merge", token, {"digest": digest})


def draft(token, files):
    return call("POST", "/api/v1/change-sets", token, {"title": "draft", "changes": files})["number"]


settings = [{"path": "settings/assistant.toml", "content": SETTINGS}]
merged(quiet, quiet_reviewer, settings)
merged(busy, busy_reviewer, settings)
busy_draft = draft(busy, HEAVY_FILES)
quiet_draft = draft(quiet, LIGHT_FILES)
# The list of the busy tenant's change sets: 14 titles of 220 KiB (a
# text is at most 256 KiB), about 3 MB.
for _ in range(14):
    call("POST", "/api/v1/change-sets", busy, {"title": "x" * (220 << 10)})
print(busy_draft, quiet_draft)
