# A scripted runtime child for the process tests: each method does one thing
# the protocol must cope with.
import json
import os
import subprocess
import sys

out = sys.stdout.buffer
held = []


def write(text):
    out.write(text.encode() if isinstance(text, str) else text)
    out.flush()


def reply(rid, **fields):
    write(json.dumps(dict(id=rid, **fields), separators=(",", ":")) + "\n")


for line in sys.stdin.buffer:
    msg = json.loads(line)
    rid, method, params = msg["id"], msg["method"], msg["params"]
    if method == "echo":
        reply(rid, result={"id": rid, "params": params, "line": line.decode().rstrip("\n")})
    elif method == "raw":
        write(params["text"])
        if "exit" in params:
            os._exit(params["exit"])
    elif method == "hold":
        held.append(rid)
    elif method == "release":
        for h in held:
            reply(h, result="late")
        held.clear()
        reply(rid, result="released")
    elif method == "fail":
        reply(rid, error=params["text"])
    elif method == "env":
        reply(rid, result={"env": dict(os.environ), "cwd": os.getcwd()})
    elif method == "stderr":
        sys.stderr.write(params["text"])
        sys.stderr.flush()
        reply(rid, result=True)
    elif method == "spawn":
        child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(1)"])
        reply(rid, result=child.pid)
    elif method == "exit":
        sys.stderr.write(params.get("stderr", ""))
        sys.stderr.flush()
        os._exit(params["code"])
