"""Held bodies of the held-bodies benchmark: COUNT connections to PORT,
each a POST on PATH with TOKEN that declares SENT + 1 bytes of body and
sends SENT of them, then holds the connection open for as long as the
process runs. At most PER_ADDRESS connections come from one source address
(127.0.0.2, 127.0.0.3, ...), so that the server's share of reading places
per client lets every one of them be read. Prints "sent" once every
connection has handed all its SENT bytes to the kernel."""
import asyncio
import sys

port, path, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
count, sent, per_address = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
HEAD = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {sent + 1}\r\n\r\n").encode()
PIECE = b" " * (1 << 20)


async def hold(i, done):
    source = f"127.0.0.{2 + i // per_address}"
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    writer.write(HEAD)
    left = sent
    while left > 0:
        n = min(left, len(PIECE))
        writer.write(PIECE[:n])
        await writer.drain()
        left -= n
    done.release()
    answer = await reader.read()  # until the server gives up on it
    print(f"closed by the server: {answer[:40]!r}", file=sys.stderr, flush=True)


async def main():
    done = asyncio.Semaphore(0)
    tasks = [asyncio.ensure_future(hold(i, done)) for i in range(count)]
    for _ in range(count):
        await done.acquire()
    print("sent", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main())
