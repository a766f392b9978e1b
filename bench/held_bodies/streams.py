"""Event streams with bodies, for the held-bodies benchmark: COUNT
connections to PORT from 127.0.0.2, one after the other, each a GET of
/api/v1/events with TOKEN and a whole body of SIZE bytes; each connection
is kept, reading its stream, for as long as the process runs. Prints
"held N" once every connection has sent its body and the server has
answered its stream's head (N: the streams answered 200; the others
are reported on standard error)."""
import asyncio
import sys

port, token, count, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
HEAD = (f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: application/json\r\nContent-Length: {size}\r\n\r\n").encode()
PIECE = b" " * (1 << 20)


async def keep(reader):
    while await reader.read(65536):
        pass


async def open_stream():
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))
    writer.write(HEAD)
    left = size
    while left > 0:
        n = min(left, len(PIECE))
        writer.write(PIECE[:n])
        await writer.drain()
        left -= n
    status = await reader.readline()
    return status, asyncio.ensure_future(keep(reader)), writer


async def main():
    held, tasks, writers = 0, [], []
    for _ in range(count):
        status, task, writer = await open_stream()
        if status.startswith(b"HTTP/1.1 200"):
            held += 1
        else:
            print(f"stream refused: {status!r}", file=sys.stderr, flush=True)
        tasks.append(task)
        writers.append(writer)
    print(f"held {held}", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main())
