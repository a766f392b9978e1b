"""Bodies read back together, for the held-bodies benchmark: COUNT
connections to PORT, each a POST on PATH with TOKEN that declares SIZE
bytes of body and sends all but the last; at most PER_ADDRESS come from
one source address (127.0.0.2, 127.0.0.3, ...). Prints "sent" once every
connection has handed those bytes to the kernel, then waits for a line on
standard input; then resets the peak resident set of the server (process
PID), sends every connection's last byte at once, and reads each answer.
Prints the answers' status lines counted, and the server's peak resident
set (VmHWM) in MiB while they were made."""
import asyncio
import collections
import sys

port, path, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, size, per_address, pid = (int(a) for a in sys.argv[4:8])
HEAD = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()
PIECE = b" " * (1 << 20)


def peak_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return -1


async def connect(i):
    source = f"127.0.0.{2 + i // per_address}"
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    writer.write(HEAD)
    left = size - 1
    while left > 0:
        n = min(left, len(PIECE))
        writer.write(PIECE[:n])
        await writer.drain()
        left -= n
    return reader, writer


async def finish(reader, writer):
    writer.write(b" ")
    await writer.drain()
    return (await reader.readline()).decode().strip()


async def main():
    connections = await asyncio.gather(*(connect(i) for i in range(count)))
    print("sent", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    # The peak from here on (writing 5 resets it).
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")
    answers = await asyncio.gather(*(finish(r, w) for r, w in connections))
    seen = collections.Counter(answers)
    print(" ".join(f"{n}x[{a}]" for a, n in sorted(seen.items())), flush=True)
    print(f"peak {peak_mib()}", flush=True)


asyncio.run(main())
