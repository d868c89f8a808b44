#!/usr/bin/python3
"""An outgoing HTTP proxy stand-in for the API proxy tests.

Tunnels CONNECT requests and passes absolute-form requests on, always to
127.0.0.1 at the port asked for, whatever the host name, so that a company
server root with a name can be reached through it. Prints "port N" once
listening, then for each connection "seen <request line>" and
"auth <Proxy-Authorization or ->".
"""
import asyncio
from urllib.parse import urlsplit


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def handle(reader, writer):
    head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
    lines = head.split("\r\n")
    method, target, version = lines[0].split(" ")
    auth = "-"
    kept = []
    for line in lines[1:]:
        if line.lower().startswith("proxy-authorization:"):
            auth = line.split(":", 1)[1].strip()
        elif line:
            kept.append(line)
    print("seen", lines[0], flush=True)
    print("auth", auth, flush=True)
    if method == "CONNECT":
        port = int(target.rsplit(":", 1)[1])
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
    else:
        url = urlsplit(target)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", url.port)
        origin_form = url.path + ("?" + url.query if url.query else "")
        up_writer.write(("\r\n".join([f"{method} {origin_form} {version}"] + kept) + "\r\n\r\n").encode("latin-1"))
    await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
