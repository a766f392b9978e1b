"""Clients that ask and never read, for the hostile-clients benchmark:
COUNT connections to PORT, each sending REQUESTS requests for PATH at once
and reading nothing after. KIND "h2" speaks h2c with every stream's window
shut (SETTINGS_INITIAL_WINDOW_SIZE 0), so the server has each answer but
may send none of it; "h1" pipelines HTTP/1.1 requests. Samples the
resident memory of the server (process PID) and the connections it keeps
open on PORT at the seconds of SAMPLES (comma-separated, counted from the
last request sent), printing one line for each: wave, seconds, MB,
connections; first the memory before any connection opened. With WAVES,
that many rounds of COUNT connections one after the other, none closed
by the client before the end."""
import socket
import sys
import time

port, pid, kind, count, requests, path, samples = (
    int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]),
    sys.argv[6], [float(s) for s in sys.argv[7].split(",")])
waves = int(sys.argv[8]) if len(sys.argv) > 8 else 1


def resident_mb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def kept_open():
    """Established connections whose local end is the server's port."""
    kept = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    kept += 1
    return kept


def frame(kind_byte, flags, stream, payload=b""):
    return (len(payload).to_bytes(3, "big") + bytes([kind_byte, flags]) +
            stream.to_bytes(4, "big") + payload)


def h2_bytes():
    # SETTINGS_INITIAL_WINDOW_SIZE = 0, then the requests: GET (static
    # index 2), http (6), the path as a literal of static name 4, the
    # authority as a literal of static name 1.
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"\x00\x04" + bytes(4))
    authority = b"127.0.0.1"
    block = (b"\x82\x86\x04" + bytes([len(path)]) + path.encode() +
             b"\x01" + bytes([len(authority)]) + authority)
    for i in range(requests):
        out += frame(0x1, 0x5, 2 * i + 1, block)
    return out


def h1_bytes():
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    return request * requests


print(0, 0, f"{resident_mb():.0f}", kept_open(), flush=True)
payload = h2_bytes() if kind == "h2" else h1_bytes()
connections = []
for wave in range(1, waves + 1):
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if kind == "h1":
            # A small receive buffer, as a client that reads nothing soon has.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(payload)
        connections.append(s)
    sent = time.monotonic()
    for at in samples:
        time.sleep(max(0, sent + at - time.monotonic()))
        print(wave, f"{at:g}", f"{resident_mb():.0f}", kept_open(), flush=True)
for s in connections:
    s.close()
