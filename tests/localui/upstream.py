#!/usr/bin/python3
"""A small company server stand-in for the API proxy tests.

Prints "port N" once listening on a free loopback port.
"""
import asyncio
import hashlib
import json
import ssl
import sys

from aiohttp import WSMsgType, web

releases = {}


def release_event(name):
    return releases.setdefault(name, asyncio.Event())


async def echo(request):
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "path_qs": request.path_qs,
        "headers": [[k, v] for k, v in request.headers.items()],
        "body": body.decode("utf-8", "replace"),
        "peer": request.transport.get_extra_info("peername")[1],
    })


async def cookie(request):
    resp = web.json_response({"ok": True})
    resp.headers.add("Set-Cookie", "session=upstream; Path=/")
    resp.headers.add("Set-Cookie", "other=1; Path=/")
    resp.headers["Cache-Control"] = "public, max-age=600"
    resp.headers["X-Frame-Options"] = "SAMEORIGIN"
    resp.headers["X-Upstream"] = "yes"
    return resp


async def redirect(request):
    return web.Response(status=302, headers={"Location": request.query["to"]})


async def stream(request):
    resp = web.StreamResponse()
    resp.content_type = "text/plain"
    await resp.prepare(request)
    await resp.write(b"first-piece;")
    await release_event(request.query.get("id", "")).wait()
    await resp.write(b"second-piece")
    await resp.write_eof()
    return resp


async def release(request):
    release_event(request.query.get("id", "")).set()
    return web.json_response({"released": True})


async def big(request):
    size = int(request.query.get("size", "0"))
    resp = web.StreamResponse()
    resp.content_type = "application/octet-stream"
    if request.query.get("length"):
        resp.content_length = size
    await resp.prepare(request)
    chunk = bytes(range(256)) * 256
    sent = 0
    while sent < size:
        part = chunk[: min(len(chunk), size - sent)]
        await resp.write(part)
        sent += len(part)
    await resp.write_eof()
    return resp


async def upload(request):
    digest = hashlib.sha256()
    size = 0
    async for piece in request.content.iter_any():
        digest.update(piece)
        size += len(piece)
    return web.json_response({"size": size, "sha256": digest.hexdigest(),
                              "chunked": request.headers.get("Transfer-Encoding", ""),
                              "peer": request.transport.get_extra_info("peername")[1]})


async def big_header(request):
    return web.Response(text="big", headers={"X-Big": "b" * 70000})


async def admin(request):
    return web.Response(text="outside the api")


async def ws(request):
    sock = web.WebSocketResponse()
    await sock.prepare(request)
    async for msg in sock:
        if msg.type == WSMsgType.TEXT:
            await sock.send_str("echo:" + msg.data)
        elif msg.type == WSMsgType.BINARY:
            await sock.send_bytes(msg.data)
    return sock


async def main():
    app = web.Application(client_max_size=1 << 30)
    app.router.add_route("*", "/api/echo", echo)
    app.router.add_route("*", "/api/echo/{tail:.*}", echo)
    app.router.add_get("/api/cookie", cookie)
    app.router.add_route("*", "/api/redirect", redirect)
    app.router.add_get("/api/stream", stream)
    app.router.add_get("/api/big", big)
    app.router.add_post("/api/upload", upload)
    app.router.add_get("/api/ws", ws)
    app.router.add_get("/api/bigheader", big_header)
    app.router.add_route("*", "/admin", admin)
    app.router.add_post("/_control/release", release)
    runner = web.AppRunner(app)
    await runner.setup()
    tls = None
    if len(sys.argv) > 2:  # certificate and key: serve HTTPS
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(sys.argv[1], sys.argv[2])
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=tls)
    await site.start()
    print("port", site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
