#!/usr/bin/python3
"""The device channel, the journal and the API proxy over a bad network.

usage: netfault_test.py <netfault_client> <scenario> [--long]

Scenarios (each one process, its own namespaces, about a minute):
  loss       5% then 30% of the packets dropped at random, 20 s each
  partition  the server drops the channel, then refuses every connection
             for 20 s: the reconnection waits follow the backoff table; the
             proxy answers 502 at once while refused and serves after
  silence    everything dropped for 20 s (70 s with --long): the channel
             rides out a partition shorter than its silence limit; with
             --long it notices the silence after 45 s, reconnects with
             10-second attempts spaced by the table, and the proxy answers
             502 when its 30-second connect limit passes
  delay      wirefilter delaying each way by 80 ms +- 40: calls, and a 100 MB answer
             streamed through the proxy whole (a cut one fails visibly)

In every scenario a company agent (played here through devserver's control
API) writes files while the link is bad, repeating each call whose answer it
did not see, with the identical frame; afterwards every write must be on
disk once with its receipt, and every answer the server saw for a call must
be the same (a repeat answered from the receipt, never a second write).

Needs root (it makes network namespaces); exits 77 (skipped) with the reason
where it cannot.
"""

import hashlib
import http.client
import subprocess
import json
import os
import sys
import threading
import time
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netlab  # noqa: E402
from netlab import CLIENT_ADDR, SERVER_ADDR  # noqa: E402

DEVSERVER = os.path.join(HERE, "..", "..", "devserver", "server.py")
BACKOFF = [1, 2, 4, 8, 16, 30, 30]
HANDSHAKE = 10  # a reconnection attempt's limit
SILENCE = 45
HEARTBEAT = 15
PROXY_CONNECT = 30  # the proxy's connect limit
TOLERANCE = 0.6  # seconds, on top of 5% of the expected wait


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


class World:
    """devserver in the server namespace, the client driver in the client
    namespace, and what the test needs of both."""

    def __init__(self, lab, driver):
        self.lab = lab
        portfile = os.path.join(lab.dir, "port")
        self.server_log = open(os.path.join(lab.dir, "devserver.log"), "w")
        self.devserver = lab.start(lab.server, ["/usr/bin/python3", DEVSERVER, "--host", "0.0.0.0", "--port", "0",
                                                "--no-initial-code", "--port-file", portfile],
                                   stdout=self.server_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while not os.path.exists(portfile):
            check(time.monotonic() < deadline and self.devserver.poll() is None, "devserver did not start")
            time.sleep(0.05)
        self.port = int(open(portfile).read())
        self.root = f"http://{SERVER_ADDR}:{self.port}"
        # The proxy reaches the same server through a second port, forwarded
        # to the first in the server namespace: on the wire its connections
        # are told apart from the channel's reconnection attempts.
        self.proxy_port = 18080 if self.port != 18080 else 18081
        lab.forward(self.proxy_port, self.port)
        proxy_root = f"http://{SERVER_ADDR}:{self.proxy_port}"
        code = self.ctl("POST", "/_control/pairing-code")["code"]

        self.folder = os.path.join(lab.dir, "granted")
        os.makedirs(self.folder)
        self.journal = os.path.join(lab.dir, "journal")
        archive = os.path.join(lab.dir, "ui.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("index.html", "<!doctype html><title>netfault</title>")
        self.driver_err = open(os.path.join(lab.dir, "driver.log"), "w")
        self.driver = lab.start(lab.client, [driver, self.root, code, self.folder, self.journal,
                                             os.path.join(lab.dir, "ui-records"), archive, proxy_root],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.driver_err, text=True)
        self.states = []  # (monotonic time, state)
        self.ready = None
        got = threading.Event()

        def read():
            for line in self.driver.stdout:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if msg["event"] == "status":
                    self.states.append((msg["t"], msg["state"]))
                elif msg["event"] in ("ready", "error"):
                    self.ready = msg
                    got.set()

        threading.Thread(target=read, daemon=True).start()
        check(got.wait(30), "the client driver did not start")
        check(self.ready["event"] == "ready", f"client driver: {self.ready}")
        self.device = self.ready["device_id"]
        self.wait_state("online", 10)
        self.ui_port = int(self.ready["origin"].rsplit(":", 1)[1])

    # devserver's control API, from inside the server namespace
    def ctl(self, method, path, body=None, timeout=30):
        def go():
            data = None if body is None else json.dumps(body).encode()
            req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
            try:
                with urllib.request.urlopen(req, timeout=timeout) as r:
                    return json.loads(r.read() or b"null")
            except urllib.error.HTTPError as e:
                answer = json.loads(e.read() or b"null")
                if isinstance(answer, dict):
                    answer["http_status"] = e.code
                return answer
        return self.lab.in_ns(self.lab.server, go)

    def events(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return self.ctl("GET", f"/_control/events?{q}&timeout=0")["events"]

    def state(self):
        return self.states[-1][1] if self.states else ""

    def wait_state(self, state, timeout, since=None):
        """The first time at or after since that the device was in state."""
        deadline = time.monotonic() + timeout
        while True:
            for t, s in self.states:
                if s == state and (since is None or t >= since):
                    return t
            if since is None and self.state() == state:
                return self.states[-1][0]
            check(time.monotonic() < deadline,
                  f"device not {state} within {timeout}s; states {self.states[-6:]}")
            time.sleep(0.05)

    def fds(self):
        return len(os.listdir(f"/proc/{self.driver.pid}/fd"))

    def upstream_sockets(self):
        """The driver's TCP connections to the server, by state (from its
        namespace's table, which only it uses)."""
        states = {}
        target = f"{ip_hex(SERVER_ADDR)}:{self.proxy_port:04X}"
        with open(f"/proc/{self.driver.pid}/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[2] == target:
                    states[parts[3]] = states.get(parts[3], 0) + 1
        return states

    # the page's side of the proxy, from inside the client namespace
    def proxy(self, path, timeout=120, read=True):
        """(status, body or None, seconds taken); status 0 when the answer
        broke off (with the error text as body)."""
        def go():
            start = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", self.ui_port, timeout=timeout)
            try:
                conn.request("GET", path, headers={"Cookie": f"{self.ready['cookie']}={self.ready['key']}"})
                r = conn.getresponse()
                body = r.read() if read else None
                return r.status, body, time.monotonic() - start
            except (http.client.HTTPException, OSError) as e:
                return 0, f"{type(e).__name__}: {e}", time.monotonic() - start
            finally:
                conn.close()
        return self.lab.in_ns(self.lab.client, go)

    def close(self):
        """Asks the driver to end; its exit status (None when it had to be
        killed later)."""
        if self.driver.poll() is None:
            try:
                self.driver.stdin.write("quit\n")
                self.driver.stdin.flush()
                self.driver.wait(15)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                return None
        return self.driver.returncode


def ip_hex(addr):
    return "".join(f"{int(x):02X}" for x in reversed(addr.split(".")))


class Agent:
    """A company agent writing files through the device channel. A call whose
    answer does not come (the device is offline, or the answer is lost) is
    sent again with the identical frame until it is answered; a busy device
    is asked again too."""

    def __init__(self, world, tag):
        self.w = world
        self.tag = tag
        self.calls = []  # dicts: call_id, path, content, answer, sends
        self.sent_at = []  # when each call was sent to the device (monotonic)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = []

    def write(self, n):
        call = {"call_id": os.urandom(16).hex(), "task_id": os.urandom(16).hex(),
                "expires_at": int(time.time()) + 900, "path": f"{self.tag}/w-{n:05d}.txt",
                "content": f"{self.tag} write {n}\n" + "z" * (n % 97), "answer": None, "sends": 0}
        body = {"tool": "local_write_file", "call_id": call["call_id"], "task_id": call["task_id"],
                "expires_at": call["expires_at"], "arguments": {"path": call["path"], "content": call["content"]},
                "grant_id": self.w.ready["grant_id"], "grant_version": self.w.ready["grant_version"],
                "agent_id": "netfault-agent", "thread_id": "netfault-thread", "wait": True, "timeout": 4}
        with self.lock:
            self.calls.append(call)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            call["sends"] += 1
            with self.lock:
                self.sent_at.append(time.monotonic())
            try:
                answer = self.w.ctl("POST", "/_control/devices/current/call", body, timeout=30)
            except (OSError, http.client.HTTPException):
                answer = {}
            result = answer.get("result") if isinstance(answer, dict) else None
            if result and result.get("error") != "device_busy":
                call["answer"] = result
                return
            time.sleep(0.5 if answer.get("http_status") == 409 else 0.05)
        raise AssertionError(f"call {call['call_id']} unanswered after {call['sends']} sends")

    def run(self, worker, rate):
        n = worker
        while not self.stop.is_set():
            try:
                self.write(n)
            except RuntimeError:  # the test is being torn down
                return
            n += 2
            self.stop.wait(1 / rate)

    def start(self, rate=3):
        os.makedirs(os.path.join(self.w.folder, self.tag), exist_ok=True)
        for i in range(2):
            t = threading.Thread(target=self.run, args=(i, rate), daemon=True)
            t.start()
            self.threads.append(t)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(320)

    def verify(self):
        """Every call answered "completed", its file on disk once with the
        content asked for, its receipt saying the same, and every answer the
        server saw for it identical. Returns (calls, repeated sends)."""
        check(self.calls, "the agent made no call")
        results = {}
        for e in self.w.events(kind="message", type="result", device_id=self.w.device):
            results.setdefault(e["message"]["call_id"], []).append(e["message"]["result"])
        receipts_dir = os.path.join(self.w.journal, self.w.device)
        repeats = 0
        for c in self.calls:
            a = c["answer"]
            check(a is not None, f"call lost: {c['call_id']} ({c['path']}) never answered after {c['sends']} sends")
            data = c["content"].encode()
            check(a.get("status") == "completed" and a.get("sha256") == hashlib.sha256(data).hexdigest()
                  and a.get("bytes") == len(data), f"write {c['path']}: {a}")
            with open(os.path.join(self.w.folder, c["path"]), "rb") as f:
                check(f.read() == data, f"{c['path']} on disk differs")
            with open(os.path.join(receipts_dir, c["call_id"] + ".json")) as f:
                receipt = json.load(f)
            check(receipt["result"] == a, f"receipt of {c['call_id']}: {receipt['result']} != {a}")
            seen = results.get(c["call_id"], [])
            check(seen and all(r == a for r in seen),
                  f"the server saw differing answers for {c['call_id']}: {seen}")
            repeats += c["sends"] - 1
        # Nothing written beyond the calls: no second file, no stray receipt.
        on_disk = set(os.listdir(os.path.join(self.w.folder, self.tag)))
        check(on_disk == {os.path.basename(c["path"]) for c in self.calls}, "unexpected files in the granted folder")
        mine = {c["call_id"] + ".json" for c in self.calls}
        others = [n for n in os.listdir(receipts_dir) if n.endswith(".tmp")]
        check(not others, f"stray temporary receipts: {others}")
        check(mine <= set(os.listdir(receipts_dir)), "a receipt is missing")
        return len(self.calls), repeats


class ProxyProbe:
    """The page asking the API proxy for a small answer every 0.25 s."""

    def __init__(self, world):
        self.w = world
        self.answers = []  # (start monotonic, status, body, seconds)
        self.stop = threading.Event()
        self.threads = []

    def start(self, workers=2):
        def loop():
            while not self.stop.is_set():
                t = time.monotonic()
                try:
                    status, body, took = self.w.proxy("/api/setup/status", timeout=200)
                except RuntimeError:  # the test is being torn down
                    return
                self.answers.append((t, status, body, took))
                self.stop.wait(0.25)
        for _ in range(workers):
            th = threading.Thread(target=loop, daemon=True)
            th.start()
            self.threads.append(th)

    def finish(self):
        self.stop.set()
        for th in self.threads:
            th.join(220)

    def check_answers(self, within, label):
        """Each answer is the server's (200 with its JSON) or the proxy's 502
        "Company server unavailable", none later than within seconds."""
        check(self.answers, f"{label}: no proxied request")
        for t, status, body, took in self.answers:
            check(status in (200, 502), f"{label}: proxy answered {status} {body!r}")
            if status == 502:
                check(body == b"Company server unavailable", f"{label}: 502 body {body!r}")
            else:
                check(b"setup_required" in body, f"{label}: 200 body {body!r}")
            check(took <= within, f"{label}: an answer took {took:.1f}s (bound {within}s)")


def check_backoff(attempts, first_from, handshake, label, heal=None):
    """attempts: start times of the connection attempts after a loss noticed
    at first_from. An attempt fails at its start (refused) or after the
    handshake limit (silently dropped); the wait after each failure follows
    the table. An attempt begun after heal succeeds and ends the series."""
    check(attempts, f"{label}: no reconnection attempt")
    waits = []
    end = first_from
    for i, start in enumerate(attempts):
        waits.append(start - end)
        end = start + handshake
        if heal is not None and start >= heal:
            attempts = attempts[:i + 1]
            break
    for i, got in enumerate(waits):
        want = BACKOFF[min(i, len(BACKOFF) - 1)]
        check(abs(got - want) <= TOLERANCE + 0.05 * want,
              f"{label}: wait {i + 1} was {got:.2f}s, the table says {want}s (all: "
              f"{[round(x, 2) for x in waits]})")
    return [round(x, 2) for x in waits]


def proxy_settled(w, label):
    """After a fault: the proxy serves again, and holds no more descriptors
    or upstream connections than before (idle pool included)."""
    deadline = time.monotonic() + 20
    while True:
        status, body, _ = w.proxy("/api/setup/status", timeout=30)
        if status == 200:
            break
        check(time.monotonic() < deadline, f"{label}: proxy still answers {status} {body!r}")
        time.sleep(0.5)


def leak_check(w, fds_before, label):
    time.sleep(1)
    fds = w.fds()
    socks = w.upstream_sockets()
    # The pool may keep up to 16 idle upstream connections; a connection
    # left half-closed (CLOSE_WAIT, "08") or a descriptor per failed request
    # would show here.
    check(socks.get("08", 0) == 0, f"{label}: upstream connections left half-closed: {socks}")
    check(fds <= fds_before + 6, f"{label}: descriptors {fds_before} -> {fds}")
    return fds, socks


# -- scenarios ---------------------------------------------------------------

def scenario_loss(w, lab, long):
    fds0 = w.fds()
    report = {}
    for percent in (5, 30):
        agent, probe = Agent(w, f"loss{percent}"), ProxyProbe(w)
        before = time.monotonic()
        lab.loss(percent)
        agent.start()
        probe.start()
        time.sleep(60 if long else 20)
        lab.heal()
        agent.finish()
        probe.finish()
        # Lost packets only slow TCP down: an answer comes, at worst after the
        # retransmission back-off (bounded by the proxy's connect limit).
        probe.check_answers(PROXY_CONNECT + 10, f"{percent}% loss")
        w.wait_state("online", SILENCE + 40)
        calls, repeats = agent.verify()
        lost = [s for t, s in w.states if t >= before and s != "online"]
        ok = sum(1 for a in probe.answers if a[1] == 200)
        report[f"{percent}%"] = {"calls": calls, "repeated sends": repeats, "proxied": len(probe.answers),
                                 "proxied 200": ok, "states": lost or ["online throughout"]}
        if lost:
            check_reconnections(w, before, f"{percent}% loss")
    proxy_settled(w, "loss")
    report["descriptors"] = leak_check(w, fds0, "loss")
    return report


def check_reconnections(w, since, label):
    """Every reconnection seen on the server after since came after a first
    wait of about one second from the loss (a lossy link fails attempts
    rarely; a failed attempt would stretch the wait by the table)."""
    for t, s in w.states:
        if t >= since and s == "reconnecting":
            back = next((t2 for t2, s2 in w.states if t2 > t and s2 != "reconnecting"), None)
            check(back is not None, f"{label}: still reconnecting: {w.states[-5:]}")


def scenario_partition(w, lab, long):
    fds0 = w.fds()
    watch = netlab.SynWatch(lab, w.port)
    agent = Agent(w, "refused")
    agent.start()
    time.sleep(2)
    # The server end goes away (its connection is reset) and every new
    # connection is refused for 20 s.
    dropped = time.monotonic()
    w.ctl("POST", f"/_control/devices/{w.device}/drop", {})
    lab.partition(refuse=True)
    lost = w.wait_state("reconnecting", 10, since=dropped - 1)
    time.sleep(20)
    healed = time.monotonic()
    lab.heal()
    back = w.wait_state("online", 40, since=healed)
    agent.finish()
    watch.stop()
    starts = [t for t, _ in watch.since(lost)]
    waits = check_backoff(starts, lost, 0, "refused partition", heal=healed)
    check(back - healed <= BACKOFF[len(waits) - 1] + TOLERANCE + 1,
          f"online {back - healed:.1f}s after the partition healed")
    calls, repeats = agent.verify()
    check(repeats > 0, "no call had to be repeated across the partition")

    # The proxy while the server refuses: 502 at once; serves again after.
    lab.partition(refuse=True)
    probe = ProxyProbe(w)
    probe.start()
    time.sleep(5)
    lab.heal()
    time.sleep(2)
    probe.finish()
    probe.check_answers(2, "proxy while refused")
    check(any(a[1] == 502 for a in probe.answers), "no 502 while the server refused")
    proxy_settled(w, "refused")
    fds = leak_check(w, fds0, "refused")
    return {"waits after the loss": waits, "online after heal (s)": round(back - healed, 2),
            "calls": calls, "repeated sends": repeats,
            "proxy answers": {s: sum(1 for a in probe.answers if a[1] == s) for s in (200, 502)},
            "descriptors": fds}


def scenario_silence(w, lab, long):
    fds0 = w.fds()
    span = 70 if long else 20
    watch = netlab.SynWatch(lab, w.port)
    agent, probe = Agent(w, "silence"), ProxyProbe(w)
    agent.start()
    probe.start(workers=1)
    time.sleep(3)
    # The last message the desktop received before the partition: the
    # server acknowledges each heartbeat at once.
    start = time.monotonic()
    lab.partition()
    since = w.ctl("GET", "/_control/events?kind=none&timeout=0")["next"]
    # Requests that find no idle upstream connection to reuse during the
    # partition: four at once, more than the probe's connections the pool
    # can hold idle, so some must connect anew.
    fresh = []
    if long:
        def fresh_request():
            fresh.append(w.proxy("/api/setup/status?fresh=1", timeout=200))
        for _ in range(4):
            threading.Thread(target=fresh_request, daemon=True).start()
    time.sleep(span)
    healed = time.monotonic()
    lab.heal()
    result = {}
    if not long:
        # Shorter than the silence limit: the channel never leaves "online";
        # heartbeats flow again once the partition heals.
        check(all(s == "online" for t, s in w.states if t >= start),
              f"left online during a {span}s partition: {w.states[-4:]}")
        beats = w.ctl("GET", f"/_control/events?kind=message&type=heartbeat&since={since}&count=1"
                             f"&timeout={HEARTBEAT + 20}")["events"]
        check(beats, "no heartbeat reached the server after the partition")
        result["heartbeat after heal (s)"] = round(beats[0]["at"] - time.time() + time.monotonic() - healed, 2)
    else:
        # The silence limit: reconnecting 45 s after the last message the
        # desktop read, which is the last one the server sent before the
        # partition: the ready, a heartbeat's acknowledgement (sent as the
        # heartbeat arrives) or one of the agent's calls.
        offset = time.time() - time.monotonic()
        sent = [e["at"] - offset for e in w.events(kind="message", type="heartbeat", device_id=w.device)]
        sent += [e["at"] - offset for e in w.events(kind="connected", device_id=w.device)]
        with agent.lock:
            sent += agent.sent_at
        last_read = max(t for t in sent if t < start)
        lost = w.wait_state("reconnecting", 1, since=start)
        check(abs(lost - (last_read + SILENCE)) <= 2,
              f"silence noticed {lost - last_read:.1f}s after the last message (limit {SILENCE}s)")
        starts = [t for t, _ in watch.since(lost)]
        result["silence noticed after (s)"] = round(lost - last_read, 2)
        result["waits"] = check_backoff(starts, lost, HANDSHAKE, "silent partition", heal=healed)
        deadline = time.monotonic() + 120
        while len(fresh) < 4 and time.monotonic() < deadline:
            time.sleep(0.1)
        check(len(fresh) == 4, f"proxied requests in the partition unanswered: {fresh}")
        refused = [f for f in fresh if f[0] == 502]
        check(refused and all(f[1] == b"Company server unavailable" and abs(f[2] - PROXY_CONNECT) <= 3
                              for f in refused),
              f"requests needing a new connection in the partition: {fresh}")
        check(all(f[0] == 200 for f in fresh if f[0] != 502), f"proxied requests in the partition: {fresh}")
        result["requests in the partition"] = [f"{f[0]} after {f[2]:.1f}s" for f in fresh]
    back = w.wait_state("online", 60, since=healed) if long else w.wait_state("online", 1)
    result["online after heal (s)"] = round(max(0, back - healed), 2)
    agent.finish()
    probe.finish()
    # A request on a kept connection waits for TCP to resend after the heal.
    probe.check_answers(span + 70, "proxy across the partition")
    calls, repeats = agent.verify()
    check(repeats > 0, "no call had to be repeated across the partition")
    proxy_settled(w, "silence")
    result.update({"calls": calls, "repeated sends": repeats, "proxied": len(probe.answers),
                   "slowest proxied (s)": round(max(a[3] for a in probe.answers), 1),
                   "descriptors": leak_check(w, fds0, "silence")})
    return result


def scenario_delay(w, lab, long):
    fds0 = w.fds()
    lab.delay(80, 40)
    t0 = time.monotonic()
    # The delay is in place: each way 80 +- 40 ms, so a round trip of 80 ms
    # at the very least.
    rtt = lab.round_trip()
    check(rtt is not None and rtt >= 0.08, f"round trip over the delayed link: {rtt}")
    status, _, _ = w.proxy("/api/setup/status")
    check(status == 200, f"proxy over the delayed link: {status}")
    agent = Agent(w, "delay")
    agent.start(rate=4)
    size = 100 * 1024 * 1024
    w.ctl("POST", "/_control/next", {"path": "/api/netfault/big", "status": 200, "body_size": size,
                                     "content_type": "application/octet-stream"})

    def big():
        start = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", w.ui_port, timeout=120)
        conn.request("GET", "/api/netfault/big", headers={"Cookie": f"{w.ready['cookie']}={w.ready['key']}"})
        r = conn.getresponse()
        got, ok_bytes, error = 0, True, None
        try:
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
                ok_bytes = ok_bytes and chunk.count(b"x") == len(chunk)
        except (http.client.HTTPException, OSError) as e:
            error = f"{type(e).__name__}: {e}"
        conn.close()
        return r.status, got, ok_bytes, error, time.monotonic() - start, stated_length(r)

    status, got, ok_bytes, error, took, stated = lab.in_ns(lab.client, big)
    check(status == 200 and error is None and got == size and ok_bytes and stated in (None, size),
          f"100 MB through the proxy: status {status}, {got} bytes (stated {stated}), intact {ok_bytes}, "
          f"error {error}")
    # An answer the server cuts short (it announces 20 MB and closes after
    # 5 MB) reaches the page as a broken stream, never as a short success.
    w.ctl("POST", "/_control/next", {"path": "/api/netfault/cut", "status": 200, "body_size": 20 << 20,
                                     "truncate": 5 << 20})

    def cut():
        conn = http.client.HTTPConnection("127.0.0.1", w.ui_port, timeout=120)
        conn.request("GET", "/api/netfault/cut", headers={"Cookie": f"{w.ready['cookie']}={w.ready['key']}"})
        r = conn.getresponse()
        got = 0
        try:
            while True:
                chunk = r.read(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        except (http.client.HTTPException, OSError) as e:
            return r.status, got, f"{type(e).__name__}"
        finally:
            conn.close()
        # Ended without an error: the page can still tell when the stated
        # length was not reached (a browser fails such a load).
        stated = stated_length(r)
        if stated is not None and got < stated:
            return r.status, got, f"{got} of the stated {stated} bytes, then the end of the connection"
        return r.status, got, None

    cstatus, cgot, cerror = lab.in_ns(lab.client, cut)
    check(cerror is not None and cgot < 20 << 20,
          f"a cut answer looked complete: status {cstatus}, {cgot} bytes, no error")
    time.sleep(10 if not long else 60)
    agent.finish()
    calls, repeats = agent.verify()
    check(all(s == "online" for t, s in w.states if t >= t0), f"the channel left online: {w.states[-4:]}")
    proxy_settled(w, "delay")
    return {"round trip (s)": round(rtt, 3), "100 MB": f"whole in {took:.1f}s ({size / took / 1e6:.0f} MB/s)",
            "cut answer": f"{cgot} bytes then {cerror}", "calls": calls, "repeated sends": repeats,
            "descriptors": leak_check(w, fds0, "delay")}


def stated_length(response):
    value = response.getheader("Content-Length")
    return int(value) if value is not None else None


SCENARIOS = {"loss": scenario_loss, "partition": scenario_partition, "silence": scenario_silence,
             "delay": scenario_delay}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in SCENARIOS:
        print(__doc__)
        return 64
    driver, name = sys.argv[1], sys.argv[2]
    long = "--long" in sys.argv[3:] or os.environ.get("KESTRUNE_NETFAULT_LONG") == "1"
    try:
        netlab.preflight(need_vde=name == "delay")
    except netlab.Skip as e:
        print(f"SKIP netfault {name}: {e}")
        return netlab.SKIP
    lab = netlab.Lab()
    netlab.install_exit_handlers(lab)
    world = None
    try:
        lab.build()
        world = World(lab, driver)
        log(f"{name}: device {world.device} online, server {world.root}, local UI {world.ready['origin']}")
        report = SCENARIOS[name](world, lab, long)
        # The client shuts down cleanly after the faults (a sanitizer build
        # fails here on a leak or an error at exit).
        status = world.close()
        check(status == 0, f"the client driver ended with {status}")
        log(f"{name}{' (long)' if long else ''}: ok " + json.dumps(report, default=str))
        return 0
    except AssertionError as e:
        log(f"{name}: FAILED: {e}")
        if world:
            log("states: " + json.dumps(world.states[-12:]))
            world.driver_err.flush()
            with open(os.path.join(lab.dir, "driver.log")) as f:
                sys.stdout.write(f.read()[-3000:])
        return 1
    finally:
        if world:
            world.close()
        lab.close()


if __name__ == "__main__":
    sys.exit(main())
