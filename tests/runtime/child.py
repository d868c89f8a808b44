# A scripted runtime child for the process tests: each method does one thing
# the protocol must cope with.
import json
import os
import subprocess
import sys
import time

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
        if "signal" in params:
            os.kill(os.getpid(), params["signal"])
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
    elif method == "escape":
        # Descendants that leave the process group and keep standard output
        # open: one in a session of its own, one daemonised (its parent exits
        # at once). Each writes its pid to a file once it runs.
        loop = "import os,sys,time\nopen(sys.argv[1],'w').write(str(os.getpid()))\nwhile True: time.sleep(1)"
        files = [os.path.join(os.getcwd(), name) for name in ("escaped-a", "escaped-b")]
        subprocess.Popen([sys.executable, "-c", loop, files[0]], start_new_session=True)
        subprocess.Popen(["setsid", "-f", sys.executable, "-c", loop, files[1]]).wait()
        pids = []
        for f in files:
            while not (os.path.exists(f) and open(f).read()):
                time.sleep(0.01)
            pids.append(int(open(f).read()))
        reply(rid, result=pids)
    elif method == "exit":
        sys.stderr.write(params.get("stderr", ""))
        sys.stderr.flush()
        os._exit(params["code"])
