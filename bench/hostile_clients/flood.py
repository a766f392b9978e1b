"""Bodies that keep their places, for the hostile-clients benchmark: COUNT
connections to PORT from the loopback address SOURCE, each posting PATH
with a body of 16 MiB sent at RATE bytes per second (72 KiB/s unless given:
just above what keeps a reading place). A connection the server ends is
opened again after a moment. Prints "ready" once every connection has sent
its first second of body or been ended."""
import asyncio
import sys

port, path, count, source = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
rate = int(sys.argv[5]) if len(sys.argv) > 5 else 72 << 10
LENGTH = 16 << 20
TICK = 0.125
HEAD = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {LENGTH}\r\n\r\n").encode()
PIECE = b"x" * int(rate * TICK)


async def hold(ready):
    loop = asyncio.get_running_loop()
    first = True
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                           local_addr=(source, 0))
            writer.write(HEAD)
            answered = asyncio.ensure_future(reader.read(1))
            started, sent = loop.time(), 0
            while sent < LENGTH:
                writer.write(PIECE[:LENGTH - sent])
                await writer.drain()
                sent += len(PIECE)
                if first and loop.time() - started >= 1:
                    ready.release()
                    first = False
                done, _ = await asyncio.wait([answered], timeout=TICK)
                if done:
                    break
            answered.cancel()
            writer.close()
        except OSError:
            pass
        if first:
            ready.release()
            first = False
        await asyncio.sleep(0.05)


async def main():
    ready = asyncio.Semaphore(0)
    tasks = [asyncio.ensure_future(hold(ready)) for _ in range(count)]
    for _ in range(count):
        await ready.acquire()
    print("ready", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main())
