#!/usr/bin/python3
"""Substitute company server for tests and the demo.

Answers the endpoints the desktop relies on (server check, sign-in, the
device channel, chat media and agent workspace downloads) and offers a
control API under /_control/ so tests can drive a paired device, inject
faults and read what the server received. See README.md.
"""

import argparse
import asyncio
import json
import os
import secrets
import ssl
import sys
import time

from aiohttp import WSMsgType, web

PROTOCOL_VERSION = 2
DEVICE_PREFIX = "kestrune-device."
PAIR_PREFIX = "kestrune-pair."
MAX_MEDIA = 50 * 1024 * 1024


def hex_id(n=16):
    return secrets.token_hex(n)


class Device:
    def __init__(self, device_id, owner, expires_at, credential, name, platform):
        self.device_id = device_id
        self.owner = owner
        self.expires_at = expires_at
        self.credential = credential
        self.name = name
        self.platform = platform
        self.ws = None
        self.request = None
        self.silent = False
        self.revoked = False
        self.grants = []
        self.connections = 0
        self.closer = None


class State:
    def __init__(self, args):
        self.args = args
        self.codes = set()
        self.code_expiry = {}  # pairing code -> time after which it is refused
        self.devices = {}  # device_id -> Device
        self.by_credential = {}
        self.tokens = {}  # access token -> user name
        self.events = []  # everything received, in order
        self.changed = asyncio.Condition()
        self.overrides = []  # one-shot answers for the next matching request
        self.ready_overrides = []  # one-shot changes of the next ready answer
        self.pending_results = {}  # call_id -> future
        self.uploads = {}
        self.assets = {}
        self.agent_files = {"demo": {"hello.txt": (b"hello from the company agent\n", "text/plain")}}
        self.current = None  # device id of the latest established connection
        self.captcha = {"provider": args.captcha, "site_key": args.site_key}
        self.slow_checks = []  # delays, in seconds, for the next server checks
        self.agent_demo = AgentDemo(self) if getattr(args, "agent_demo", False) else None

    async def record(self, event):
        event.setdefault("at", time.time())
        self.events.append(event)
        async with self.changed:
            self.changed.notify_all()

    def issue_code(self):
        code = PAIR_PREFIX + hex_id(12)
        self.codes.add(code)
        # A test server: printing the code is how people and tests learn it.
        print(f"pairing code: {code}", flush=True)
        return code


def json_response(data, status=200):
    return web.json_response(data, status=status)


def bearer(request):
    auth = request.headers.get("Authorization", "")
    if auth.startswith("Bearer "):
        return auth[len("Bearer "):]
    return ""


async def streamed_answer(request, ov, status, headers, data):
    """A body sent in pieces: "chunked" without a Content-Length, or "truncate"
    announcing the whole length and dropping the connection after that many bytes."""
    resp = web.StreamResponse(status=status, headers=headers)
    resp.content_type = ov.get("content_type", "application/octet-stream")
    truncate = ov.get("truncate")
    if truncate is None:
        resp.enable_chunked_encoding()
        end = len(data)
    else:
        resp.content_length = len(data)
        end = min(int(truncate), len(data))
    await resp.prepare(request)
    step = 1 << 20
    try:
        for at in range(0, end, step):
            await resp.write(data[at:min(end, at + step)])
    except ConnectionResetError:
        return resp  # the client stopped reading, as clients with a size limit do
    if truncate is not None:
        st: State = request.app["state"]
        await st.record({"kind": "override", "path": request.path, "dropped": True})
        request.transport.close()
        return resp
    await resp.write_eof()
    return resp


@web.middleware
async def override_middleware(request, handler):
    st: State = request.app["state"]
    if not request.path.startswith("/_control/"):
        for i, ov in enumerate(st.overrides):
            path = ov.get("path", "")
            if path and not (request.path == path or (path.endswith("*") and request.path.startswith(path[:-1]))):
                continue
            del st.overrides[i]
            await st.record({"kind": "override", "path": request.path})
            if ov.get("delay"):
                await asyncio.sleep(float(ov["delay"]))
            status = ov.get("status")
            if status:
                headers = {}
                if ov.get("location"):
                    headers["Location"] = ov["location"]
                headers.update(ov.get("headers") or {})
                body = ov.get("body", "")
                if ov.get("body_size"):
                    body = "x" * int(ov["body_size"])
                if ov.get("chunked") or ov.get("truncate") is not None:
                    return await streamed_answer(request, ov, int(status), headers, body.encode())
                return web.Response(status=int(status), text=body, headers=headers,
                                    content_type=ov.get("content_type", "application/json"))
            break
    return await handler(request)


# ---- sign-in -------------------------------------------------------------

async def server_check(st: State, request):
    """Records a server-check request and holds it for the configured delay:
    the next queued slow check, else --check-delay."""
    delay = st.slow_checks.pop(0) if st.slow_checks else st.args.check_delay
    await st.record({"kind": "check", "path": request.path, "step": "received", "delay": delay})
    if delay:
        await asyncio.sleep(delay)


async def checked(st: State, request, response):
    await st.record({"kind": "check", "path": request.path, "step": "answered"})
    return response


async def setup_status(request):
    st: State = request.app["state"]
    await server_check(st, request)
    return await checked(st, request, json_response({"setup_required": st.args.setup_required}))


async def captcha(request):
    st: State = request.app["state"]
    await server_check(st, request)
    provider = st.captcha["provider"]
    if provider == "none":
        return await checked(st, request, json_response({"provider": ""}))
    out = {"provider": provider}
    if provider not in ("slider",) and st.captcha["site_key"]:
        out["site_key"] = st.captcha["site_key"]
    return await checked(st, request, json_response(out))


async def login(request):
    st: State = request.app["state"]
    raw = await request.read()
    await st.record({"kind": "login", "body": raw.decode("utf-8", "replace"),
                     "content_type": request.headers.get("Content-Type", "")})
    try:
        body = json.loads(raw)
    except ValueError:
        return json_response({"error": "invalid_request"}, 400)
    if not isinstance(body, dict):
        return json_response({"error": "invalid_request"}, 400)
    if st.captcha["provider"] not in ("slider", "none"):
        if not body.get("captcha_token"):
            return json_response({"error": "captcha_required"}, 403)
        if body.get("captcha_token") == st.args.refused_captcha_token:
            return json_response({"error": "captcha_failed"}, 403)
    if body.get("username") != st.args.user or body.get("password") != st.args.password:
        return json_response({"error": "invalid_credentials"}, 401)
    token = hex_id(24)
    st.tokens[token] = st.args.user
    return json_response({"access_token": token, "token_type": "Bearer"})


async def me(request):
    st: State = request.app["state"]
    user = st.tokens.get(bearer(request))
    if not user:
        return json_response({"error": "unauthorized"}, 401)
    return json_response({"user": {"id": 1, "username": user, "display_name": "Demo Employee"}})


async def new_pairing_code(request):
    st: State = request.app["state"]
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    return json_response({"code": st.issue_code()})


# ---- device channel ------------------------------------------------------

def ready_for(st: State, device: Device, hello_type: str):
    ready = {
        "type": "ready",
        "device_id": device.device_id,
        "owner_user_id": device.owner,
        "protocol_version": PROTOCOL_VERSION,
        "heartbeat_seconds": 15,
        "expires_at": device.expires_at,
        "credential": device.credential,
    }
    delay = 0
    if st.ready_overrides:
        ov = st.ready_overrides.pop(0)
        delay = float(ov.pop("delay", 0) or 0)
        for key, value in ov.items():
            if value is None:
                ready.pop(key, None)
            else:
                ready[key] = value
    return ready, delay


async def device_ws(request):
    st: State = request.app["state"]
    ws = web.WebSocketResponse(max_msg_size=4 * 1024 * 1024, autoping=True)
    await ws.prepare(request)
    device = None
    close_reason = ""
    try:
        first = await ws.receive(timeout=15)
        if first.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
            return ws
        try:
            hello = json.loads(first.data)
        except ValueError:
            await ws.close(code=4002, message=b"invalid_hello")
            return ws
        safe = {k: v for k, v in hello.items() if k != "credential"}
        await st.record({"kind": "hello", "hello": safe, "raw": first.data if isinstance(first.data, str) else ""})
        htype = hello.get("type")
        cred = hello.get("credential", "")
        if hello.get("protocol_version") != PROTOCOL_VERSION:
            await ws.close(code=4002, message=b"protocol_version")
            return ws
        if htype == "pair":
            if cred not in st.codes:
                await ws.close(code=4403, message=b"invalid_pairing_code")
                return ws
            if time.time() >= st.code_expiry.get(cred, float("inf")):
                st.codes.discard(cred)
                await ws.close(code=4403, message=b"expired_pairing_code")
                return ws
            st.codes.discard(cred)
            device = Device(hex_id(16), st.args.owner, int(time.time()) + st.args.session_seconds,
                            DEVICE_PREFIX + hex_id(24), hello.get("name", ""), hello.get("platform", ""))
            st.devices[device.device_id] = device
            st.by_credential[device.credential] = device
        elif htype == "hello":
            device = st.by_credential.get(cred)
            if device is None or device.revoked:
                await ws.close(code=4403, message=b"unknown_device")
                return ws
            if time.time() >= device.expires_at:
                await ws.close(code=4001, message=b"expired")
                return ws
        else:
            await ws.close(code=4002, message=b"invalid_hello")
            return ws
        device.grants = hello.get("grants", device.grants if htype == "hello" else [])
        ready, delay = ready_for(st, device, htype)
        if delay:
            await asyncio.sleep(delay)
        await ws.send_str(json.dumps(ready) + "\n")
        if device.ws is not None and not device.ws.closed:
            await device.ws.close(code=4000, message=b"replaced")
        device.ws = ws
        device.closer = None
        device.request = request
        device.silent = False
        device.connections += 1
        st.current = device.device_id
        await st.record({"kind": "connected", "device_id": device.device_id, "type": htype,
                         "connection": device.connections})
        agent_demo_notice(st, device)
        while True:
            msg = await ws.receive()
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                if msg.type == WSMsgType.CLOSE:
                    close_reason = msg.extra or ""
                if msg.type == WSMsgType.CLOSING and device.closer is not None:
                    # A close asked for through the control API: let it finish
                    # with its own status before the handler returns.
                    await device.closer
                break
            if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
                continue
            text = msg.data if isinstance(msg.data, str) else msg.data.decode("utf-8", "replace")
            try:
                data = json.loads(text)
            except ValueError:
                data = None
            await st.record({"kind": "message", "device_id": device.device_id, "raw": text,
                             "message": data, "connection": device.connections})
            if not isinstance(data, dict):
                continue
            mtype = data.get("type")
            if mtype == "heartbeat":
                if not device.silent:
                    await ws.send_str(json.dumps({"type": "heartbeat_ack"}) + "\n")
            elif mtype == "result":
                fut = st.pending_results.pop(data.get("call_id"), None)
                if fut is not None and not fut.done():
                    fut.set_result(data.get("result"))
            elif mtype == "grants":
                device.grants = data.get("grants")
                agent_demo_notice(st, device)
            elif mtype == "revoke":
                device.revoked = True
                st.by_credential.pop(device.credential, None)
    except asyncio.TimeoutError:
        pass
    finally:
        if device is not None and device.ws is ws:
            device.ws = None
            await st.record({"kind": "disconnected", "device_id": device.device_id,
                             "close_code": ws.close_code, "reason": close_reason})
    return ws


# ---- demo agent ----------------------------------------------------------
# With --agent-demo the server plays a company agent: as soon as a paired
# device publishes a writable grant with consent, it lists the directory,
# writes a small report as text, CSV, Word and Excel, reads each one back
# through the device and checks that it reads what it wrote.

DEMO_AGENT_ID = "demo-agent"
DEMO_THREAD_ID = "demo-thread"
DEMO_ROWS = [["item", "count", "note"], ["apples", "3", "fresh"], ["pears", "5", "ripe, sweet"],
             ["报告", "7", "中文内容"]]
XLSX_HEADER = "XLSX stored cell values (formulas are cached, not recalculated; formatting is omitted).\n"


def csv_text(rows):
    def field(text):
        if any(c in text for c in ',"\r\n') or text[:1].isspace():
            return '"' + text.replace('"', '""') + '"'
        return text
    return "".join(",".join(field(f) for f in row) + "\n" for row in rows)


def column_letters(number):
    letters = ""
    while number > 0:
        number, rest = divmod(number - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


def demo_reports():
    """(extension, content written, text the device must read back)."""
    lines = ["kestrune demo report", "Written by the company agent through the device channel.",
             "Rows: %d" % (len(DEMO_ROWS) - 1)]
    text = "\n".join(lines) + "\n"
    csv = csv_text(DEMO_ROWS)
    cells = "".join("%s%d\t%s\n" % (column_letters(c), r, value)
                    for r, row in enumerate(DEMO_ROWS, 1) for c, value in enumerate(row, 1))
    return [
        ("txt", text, text),
        ("csv", csv, csv),
        # One paragraph per line; reading gives each paragraph followed by a line end.
        ("docx", "\n".join(lines), "\n".join(lines) + "\n"),
        ("xlsx", csv, XLSX_HEADER + "\n[xl/worksheets/sheet1.xml]\n" + cells),
    ]


class AgentDemo:
    def __init__(self, st):
        self.st = st
        self.handled = set()  # (device id, grant id) already worked on
        self.runs = []
        self.tasks = set()

    def notice(self, device):
        for grant in device.grants or []:
            if not isinstance(grant, dict) or not grant.get("writable") or not grant.get("allow_k9r"):
                continue
            key = (device.device_id, grant.get("id"))
            if key in self.handled:
                continue
            self.handled.add(key)
            task = asyncio.get_running_loop().create_task(self.run(device, dict(grant)))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    async def call(self, device, grant, tool, arguments, timeout=20):
        if device.ws is None or device.ws.closed:
            raise RuntimeError("device is not connected")
        call_id = hex_id(16)
        frame = {
            "type": "call", "call_id": call_id, "task_id": hex_id(16), "device_id": device.device_id,
            "owner_user_id": device.owner, "tool": tool,
            "expires_at": min(device.expires_at, int(time.time()) + 120), "arguments": arguments,
            "agent_id": DEMO_AGENT_ID, "thread_id": DEMO_THREAD_ID, "grant_id": grant.get("id", ""),
            "grant_version": grant.get("version", 1),
        }
        future = asyncio.get_running_loop().create_future()
        self.st.pending_results[call_id] = future
        try:
            await device.ws.send_str(json.dumps(frame) + "\n")
            return call_id, await asyncio.wait_for(future, timeout)
        finally:
            self.st.pending_results.pop(call_id, None)

    async def run(self, device, grant):
        run = {"device_id": device.device_id, "grant_id": grant.get("id"), "grant_name": grant.get("name"),
               "started_at": time.time(), "status": "running", "steps": []}
        self.runs.append(run)
        try:
            _, listing = await self.call(device, grant, "local_list_directory", {"path": "."})
            run["steps"].append({"tool": "local_list_directory", "path": ".", "result": listing})
            stamp = time.strftime("%Y%m%d-%H%M%S") + "-" + hex_id(2)
            checks = []
            for extension, content, expected in demo_reports():
                path = "kestrune-report-%s.%s" % (stamp, extension)
                operation, written = await self.call(device, grant, "local_write_file",
                                                     {"path": path, "content": content})
                step = {"tool": "local_write_file", "path": path, "operation_id": operation,
                        "content": content, "result": written}
                if isinstance(written, dict) and written.get("status") == "completed":
                    _, read = await self.call(device, grant, "local_read_file", {"path": path})
                    step["read"] = read
                    step["matches"] = (isinstance(read, dict) and read.get("kind") == "local_text"
                                       and read.get("text", "") == expected)
                else:
                    step["matches"] = False
                checks.append(step["matches"])
                run["steps"].append(step)
            # The journal answers for a write after the fact.
            first = run["steps"][1]
            _, status = await self.call(device, grant, "local_operation_status",
                                        {"operation_id": first["operation_id"]})
            run["steps"].append({"tool": "local_operation_status", "operation_id": first["operation_id"],
                                 "result": status})
            run["status"] = "completed" if all(checks) else "mismatch"
        except Exception as e:  # a lost device or a call that timed out ends the run
            run["status"] = "failed"
            run["error"] = "%s: %s" % (type(e).__name__, e)
        run["finished_at"] = time.time()
        print("demo agent: %s in %r (%s)" % (run["status"], grant.get("name"),
                                            ", ".join(s.get("path", "") for s in run["steps"][1:5])), flush=True)
        await self.st.record({"kind": "agent", "device_id": device.device_id, "grant_id": grant.get("id"),
                              "status": run["status"]})


def agent_demo_notice(st, device):
    if st.agent_demo is not None:
        st.agent_demo.notice(device)


async def ctl_agent_runs(request):
    """What the demo agent did: its runs, newest last."""
    st: State = request.app["state"]
    return json_response({"enabled": st.agent_demo is not None,
                          "runs": st.agent_demo.runs if st.agent_demo else []})


# ---- media and agent workspace -------------------------------------------

def valid_id(text):
    return isinstance(text, str) and 1 <= len(text) <= 160 and all(
        c.isascii() and (c.isalnum() or c in "_-") for c in text)


async def media_create(request):
    st: State = request.app["state"]
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    try:
        body = await request.json()
    except ValueError:
        return json_response({"error": "invalid_request"}, 400)
    upload_id, asset_id = "up_" + hex_id(8), "as_" + hex_id(8)
    st.uploads[upload_id] = {"meta": body, "asset_id": asset_id, "content": None, "state": "created"}
    await st.record({"kind": "upload", "step": "create", "upload_id": upload_id, "meta": body,
                     "content_type": request.headers.get("Content-Type", "")})
    return json_response({"data": {"upload_id": upload_id, "asset_id": asset_id}})


async def media_content(request):
    st: State = request.app["state"]
    up = st.uploads.get(request.match_info["upload_id"])
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    if up is None:
        return json_response({"error": "not_found"}, 404)
    data = await request.read()
    if len(data) > MAX_MEDIA:
        return json_response({"error": "too_large"}, 413)
    up["content"] = data
    up["state"] = "uploaded"
    await st.record({"kind": "upload", "step": "content", "upload_id": request.match_info["upload_id"],
                     "size": len(data), "content_type": request.headers.get("Content-Type", "")})
    return json_response({"data": {"state": "uploaded"}})


async def media_complete(request):
    st: State = request.app["state"]
    uid = request.match_info["upload_id"]
    up = st.uploads.get(uid)
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    if up is None or up["content"] is None:
        return json_response({"error": "not_ready"}, 409)
    up["state"] = "complete"
    meta = up["meta"] if isinstance(up["meta"], dict) else {}
    st.assets[up["asset_id"]] = (up["content"], meta.get("mime", "application/octet-stream"),
                                 meta.get("filename", "attachment"))
    await st.record({"kind": "upload", "step": "complete", "upload_id": uid})
    return json_response({"data": {"state": "complete", "asset_id": up["asset_id"]}})


async def media_delete(request):
    st: State = request.app["state"]
    uid = request.match_info["upload_id"]
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    st.uploads.pop(uid, None)
    await st.record({"kind": "upload", "step": "delete", "upload_id": uid})
    return json_response({"data": {"state": "deleted"}})


async def media_get(request):
    st: State = request.app["state"]
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    asset = st.assets.get(request.match_info["asset_id"])
    if asset is None or request.query.get("kind") != "original":
        return json_response({"error": "not_found"}, 404)
    data, mime, filename = asset
    headers = {"Content-Type": mime}
    if filename:
        headers["Content-Disposition"] = 'attachment; filename="%s"' % filename.replace('"', "")
    return web.Response(body=data, headers=headers)


async def agent_download(request):
    st: State = request.app["state"]
    if not st.tokens.get(bearer(request)):
        return json_response({"error": "unauthorized"}, 401)
    files = st.agent_files.get(request.match_info["agent_id"], {})
    path = request.query.get("path", "")
    if path not in files:
        return json_response({"error": "not_found"}, 404)
    data, mime = files[path]
    name = path.replace("\\", "/").rsplit("/", 1)[-1]
    return web.Response(body=data, headers={"Content-Type": mime,
                                            "Content-Disposition": 'attachment; filename="%s"' % name})


# ---- control API -----------------------------------------------------------

def device_for(st: State, key):
    if key in ("current", "latest"):
        key = st.current
    return st.devices.get(key or "")


async def ctl_code(request):
    """Issues a pairing code; {"expires_in": S} makes it expire S seconds from now."""
    st: State = request.app["state"]
    body = await request.json() if request.can_read_body else {}
    code = st.issue_code()
    if isinstance(body, dict) and body.get("expires_in") is not None:
        st.code_expiry[code] = time.time() + float(body["expires_in"])
    return json_response({"code": code})


async def ctl_state(request):
    st: State = request.app["state"]
    devices = []
    for d in st.devices.values():
        devices.append({"device_id": d.device_id, "owner_user_id": d.owner, "expires_at": d.expires_at,
                        "connected": d.ws is not None, "revoked": d.revoked, "grants": d.grants,
                        "connections": d.connections, "name": d.name, "platform": d.platform})
    return json_response({"devices": devices, "current": st.current, "events": len(st.events)})


def matches(event, query):
    for key, value in query.items():
        if key == "type" and event.get("kind") in ("message", "hello"):
            msg = event.get("message") if event.get("kind") == "message" else event.get("hello")
            if not isinstance(msg, dict) or msg.get("type") != value:
                return False
        elif str(event.get(key)) != str(value):
            return False
    return True


async def ctl_events(request):
    """Events after index "since" matching the other query members; with
    "count" and "timeout", waits until that many match."""
    st: State = request.app["state"]
    query = dict(request.query)
    since = int(query.pop("since", 0))
    count = int(query.pop("count", 0))
    timeout = float(query.pop("timeout", 10))
    deadline = time.monotonic() + timeout

    def found():
        return [dict(e, index=i) for i, e in enumerate(st.events) if i >= since and matches(e, query)]

    result = found()
    while len(result) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        async with st.changed:
            try:
                await asyncio.wait_for(st.changed.wait(), left)
            except asyncio.TimeoutError:
                pass
        result = found()
    return json_response({"events": result, "next": len(st.events)})


async def ctl_send(request):
    """{"message": {...}} or {"raw": "text", "binary": bool}"""
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None or d.ws is None:
        return json_response({"error": "not_connected"}, 409)
    body = await request.json()
    if "raw" in body:
        data = body["raw"]
    else:
        data = json.dumps(body["message"]) + "\n"
    if body.get("binary"):
        await d.ws.send_bytes(data.encode("utf-8"))
    else:
        await d.ws.send_str(data)
    return json_response({"sent": True})


async def ctl_call(request):
    """Sends a call filled with valid defaults; with "wait", returns its result."""
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None or d.ws is None:
        return json_response({"error": "not_connected"}, 409)
    body = await request.json()
    call_id = body.get("call_id") or hex_id(16)
    tool = body.get("tool", "local_read_file")
    call = {
        "type": "call",
        "call_id": call_id,
        "task_id": body.get("task_id", ("probe:" + call_id) if tool == "device_status" else hex_id(16)),
        "device_id": d.device_id,
        "owner_user_id": d.owner,
        "tool": tool,
        "expires_at": body.get("expires_at", min(d.expires_at, int(time.time()) + 120)),
    }
    if tool != "device_status":
        call.update({"arguments": body.get("arguments", {}), "agent_id": body.get("agent_id", "agent-1"),
                     "thread_id": body.get("thread_id", "thread-1"), "grant_id": body.get("grant_id", ""),
                     "grant_version": body.get("grant_version", 1)})
    for key, value in body.get("set", {}).items():
        if value is None:
            call.pop(key, None)
        else:
            call[key] = value
    fut = None
    if body.get("wait"):
        fut = asyncio.get_running_loop().create_future()
        st.pending_results[call_id] = fut
    await d.ws.send_str(json.dumps(call) + "\n")
    if fut is None:
        return json_response({"call_id": call_id})
    try:
        result = await asyncio.wait_for(fut, float(body.get("timeout", 10)))
    except asyncio.TimeoutError:
        st.pending_results.pop(call_id, None)
        return json_response({"call_id": call_id, "error": "timeout"}, 504)
    return json_response({"call_id": call_id, "result": result})


async def ctl_close(request):
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None or d.ws is None:
        return json_response({"error": "not_connected"}, 409)
    body = await request.json()
    ws = d.ws
    d.closer = asyncio.get_running_loop().create_task(
        ws.close(code=int(body.get("code", 1000)), message=body.get("reason", "").encode()))
    return json_response({"closing": True})


async def ctl_drop(request):
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None or d.ws is None:
        return json_response({"error": "not_connected"}, 409)
    if d.request is not None and d.request.transport is not None:
        d.request.transport.abort()
    return json_response({"dropped": True})


async def ctl_silence(request):
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None:
        return json_response({"error": "unknown_device"}, 404)
    body = await request.json()
    d.silent = bool(body.get("silent", True))
    return json_response({"silent": d.silent})


async def ctl_expire(request):
    """Moves a device session's end (the next ready answers carry it)."""
    st: State = request.app["state"]
    d = device_for(st, request.match_info["device"])
    if d is None:
        return json_response({"error": "unknown_device"}, 404)
    body = await request.json()
    d.expires_at = int(body["expires_at"])
    return json_response({"expires_at": d.expires_at})


async def ctl_next(request):
    """One-shot answer for the next request to a path: {"path", "status",
    "location", "body", "body_size", "delay"}; a path ending in "*" is a prefix."""
    st: State = request.app["state"]
    st.overrides.append(await request.json())
    return json_response({"queued": len(st.overrides)})


async def ctl_ready(request):
    """Changes the next ready answer: members to replace (null removes), "delay" in seconds."""
    st: State = request.app["state"]
    st.ready_overrides.append(await request.json())
    return json_response({"queued": len(st.ready_overrides)})


async def ctl_agent_file(request):
    st: State = request.app["state"]
    agent = request.match_info["agent_id"]
    path = request.query.get("path", "")
    data = await request.read()
    st.agent_files.setdefault(agent, {})[path] = (data, request.headers.get("Content-Type", "application/octet-stream"))
    return json_response({"stored": len(data)})


async def ctl_asset(request):
    st: State = request.app["state"]
    asset_id = request.match_info["asset_id"]
    data = await request.read()
    st.assets[asset_id] = (data, request.headers.get("Content-Type", "application/octet-stream"),
                           request.query.get("filename", ""))
    return json_response({"stored": len(data)})


async def ctl_captcha(request):
    """Changes the verification the server asks for: {"provider", "site_key"};
    any provider name is taken, so unknown ones can be tried too."""
    st: State = request.app["state"]
    body = await request.json()
    if "provider" in body:
        st.captcha["provider"] = str(body["provider"])
    if "site_key" in body:
        st.captcha["site_key"] = str(body["site_key"] or "")
    return json_response(st.captcha)


async def ctl_slow_check(request):
    """Delays the next "count" server-check requests (setup status or captcha
    settings) by "seconds" each."""
    st: State = request.app["state"]
    body = await request.json()
    st.slow_checks.extend([float(body.get("seconds", 1))] * int(body.get("count", 1)))
    return json_response({"queued": len(st.slow_checks)})


async def ctl_token(request):
    st: State = request.app["state"]
    token = hex_id(24)
    st.tokens[token] = st.args.user
    return json_response({"access_token": token})


# ---- start-up ----------------------------------------------------------------

def build_app(args):
    app = web.Application(middlewares=[override_middleware], client_max_size=MAX_MEDIA + 1024 * 1024)
    app["state"] = State(args)
    r = app.router
    r.add_get("/api/setup/status", setup_status)
    r.add_get("/api/auth/captcha", captcha)
    r.add_post("/api/auth/login", login)
    r.add_get("/api/auth/me", me)
    r.add_post("/api/devices/pairing-codes", new_pairing_code)
    r.add_get("/api/devices/ws", device_ws)
    r.add_post("/api/im/media/uploads", media_create)
    r.add_put("/api/im/media/uploads/{upload_id}/content", media_content)
    r.add_post("/api/im/media/uploads/{upload_id}/complete", media_complete)
    r.add_delete("/api/im/media/uploads/{upload_id}", media_delete)
    r.add_get("/api/im/media/{asset_id}", media_get)
    r.add_get("/api/agents/{agent_id}/workspace/download", agent_download)
    r.add_post("/_control/pairing-code", ctl_code)
    r.add_post("/_control/token", ctl_token)
    r.add_post("/_control/captcha", ctl_captcha)
    r.add_post("/_control/slow-check", ctl_slow_check)
    r.add_get("/_control/state", ctl_state)
    r.add_get("/_control/events", ctl_events)
    r.add_post("/_control/next", ctl_next)
    r.add_post("/_control/ready", ctl_ready)
    r.add_post("/_control/devices/{device}/send", ctl_send)
    r.add_post("/_control/devices/{device}/call", ctl_call)
    r.add_post("/_control/devices/{device}/close", ctl_close)
    r.add_post("/_control/devices/{device}/drop", ctl_drop)
    r.add_post("/_control/devices/{device}/silence", ctl_silence)
    r.add_post("/_control/devices/{device}/expire", ctl_expire)
    r.add_put("/_control/agents/{agent_id}/file", ctl_agent_file)
    r.add_put("/_control/assets/{asset_id}", ctl_asset)
    r.add_get("/_control/agent/runs", ctl_agent_runs)
    return app


def parse_args(argv):
    p = argparse.ArgumentParser(description="substitute company server")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8787, help="0 picks a free port")
    p.add_argument("--port-file", help="write the chosen port to this file once listening")
    p.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM)")
    p.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
    p.add_argument("--captcha", default="slider",
                   choices=["slider", "turnstile", "hcaptcha", "recaptcha", "recaptcha-v3", "tencent",
                            "geetest-v4", "none"],
                   help='provider named by /api/auth/captcha; "none" answers an empty provider')
    p.add_argument("--site-key", default="demo-site-key")
    p.add_argument("--refused-captcha-token", default="refused-captcha-token",
                   help="a verification token that sign-in refuses with 403")
    p.add_argument("--check-delay", type=float, default=0,
                   help="seconds to hold every server check (setup status and captcha settings)")
    p.add_argument("--user", default="demo")
    p.add_argument("--password", default=os.environ.get("DEVSERVER_PASSWORD", "demo-password"))
    p.add_argument("--owner", type=int, default=1, help="owner_user_id of paired devices")
    p.add_argument("--session-seconds", type=int, default=7 * 24 * 3600,
                   help="device session length from pairing")
    p.add_argument("--setup-required", action="store_true")
    p.add_argument("--no-initial-code", action="store_true", help="do not issue a pairing code at start")
    p.add_argument("--agent-demo", action="store_true",
                   help="act as a company agent on every writable grant with consent")
    return p.parse_args(argv)


async def serve(args):
    app = build_app(args)
    runner = web.AppRunner(app, access_log=None, handle_signals=True)
    await runner.setup()
    ssl_ctx = None
    if args.tls_cert:
        ssl_ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_ctx.load_cert_chain(args.tls_cert, args.tls_key)
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_ctx)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    scheme = "https" if ssl_ctx else "http"
    print(f"devserver listening on {scheme}://{args.host}:{port}", flush=True)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(port))
        os.replace(tmp, args.port_file)
    if not args.no_initial_code:
        app["state"].issue_code()
    try:
        while True:
            await asyncio.sleep(3600)
    finally:
        await runner.cleanup()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
