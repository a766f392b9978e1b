"""Slow clients of the hostile-clients benchmark: COUNT connections to
PORT, half holding a body open (a head that declares 1000 bytes of body on
PATH, then one byte), half dribbling a head one byte every two seconds.
Whatever the server closes is opened again at once, for as long as the
process runs. Prints "ready" once every connection is open."""
import asyncio
import sys

port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
BODY_HEAD = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 1000\r\n\r\n{").encode()
DRIBBLE = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + "a" * 400 + "\r\n\r\n").encode()


async def hold_body(opened):
    first = True
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(BODY_HEAD)
            await writer.drain()
            if first:
                opened.release()
                first = False
            await reader.read()  # until the server gives up on it
            writer.close()
        except OSError:
            await asyncio.sleep(0.05)


async def dribble_head(opened):
    first = True
    while True:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            if first:
                opened.release()
                first = False
            closed = asyncio.ensure_future(reader.read())
            for byte in DRIBBLE:
                writer.write(bytes([byte]))
                await writer.drain()
                done, _ = await asyncio.wait([closed], timeout=2)
                if done:
                    break
            writer.close()
        except OSError:
            await asyncio.sleep(0.05)


async def main():
    opened = asyncio.Semaphore(0)
    tasks = [asyncio.ensure_future(hold_body(opened) if i % 2 == 0 else dribble_head(opened))
             for i in range(count)]
    for _ in range(count):
        await opened.acquire()
    print("ready", flush=True)
    await asyncio.gather(*tasks)


asyncio.run(main())
