"""A private network for one fault test: three network namespaces made by the
test (server, client and the link between them), a veth from each end to a
bridge in the link namespace, and the means to degrade that link.

  server ns  s0 10.226.26.1/24 ──┐
                                 ├─ br0 (link ns) ── loss, partition: nftables
  client ns  c0 10.226.26.2/24 ──┘                  in the server namespace
                                                    delay, jitter: vde_switch +
                                                    wirefilter in the link ns

Only these two addresses, both inside the namespaces made here, and each
namespace's own loopback are ever used. Everything is undone by close(),
which the tests call on every way out: processes started in the namespaces
are ended by their ids, then the namespaces go, and with them their links,
bridges, tap devices and nftables tables.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

SERVER_ADDR = "10.226.26.1"
CLIENT_ADDR = "10.226.26.2"
CLONE_NEWNET = 0x40000000
SKIP = 77

_libc = ctypes.CDLL(None, use_errno=True)


class Skip(Exception):
    """The test cannot run here; the text says why."""


def run(*cmd, check=True, ns=None, **kw):
    if ns:
        cmd = ("ip", "netns", "exec", ns) + cmd
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {p.returncode} {p.stderr.strip()}")
    return p


def enter(ns):
    """Moves the calling thread into network namespace ns: sockets it makes
    from now on live there (a thread's namespace is its own)."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
    finally:
        os.close(fd)


def preflight(need_vde=False):
    """Raises Skip when this machine cannot host the test."""
    if os.geteuid() != 0:
        raise Skip("needs root to make network namespaces")
    for tool in ["ip", "nft"] + (["vde_switch", "wirefilter"] if need_vde else []):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (scripts/install-deps installs it)")
    probe = f"knprobe{os.getpid()}"
    p = run("ip", "netns", "add", probe, check=False)
    if p.returncode != 0:
        raise Skip(f"cannot make a network namespace: {p.stderr.strip()}")
    try:
        p = run("nft", "add", "table", "inet", "probe", ns=probe, check=False)
        if p.returncode != 0:
            raise Skip(f"nftables does not work in a namespace: {p.stderr.strip()}")
    finally:
        run("ip", "netns", "del", probe, check=False)


class Lab:
    def __init__(self):
        tag = f"kn{os.getpid() % 100000}"
        self.server, self.client, self.link = tag + "s", tag + "c", tag + "m"
        self.namespaces = []
        self.processes = []  # Popen objects started here
        self.dir = tempfile.mkdtemp(prefix="netfault-")
        self.vde = None
        self._pools = {}
        self._closed = False

    # -- building -----------------------------------------------------------

    def build(self):
        for ns in (self.server, self.client, self.link):
            run("ip", "netns", "add", ns)
            self.namespaces.append(ns)
            run("ip", "link", "set", "lo", "up", ns=ns)
        tag = self.server[:-1]
        for end, peer, ns, addr in (("s0", "ms", self.server, SERVER_ADDR), ("c0", "mc", self.client, CLIENT_ADDR)):
            a, b = f"{tag}{end}", f"{tag}{peer}"
            run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
            run("ip", "link", "set", a, "netns", ns)
            run("ip", "link", "set", b, "netns", self.link)
            run("ip", "link", "set", a, "name", end, ns=ns)
            run("ip", "link", "set", b, "name", peer, ns=self.link)
            run("ip", "addr", "add", addr + "/24", "dev", end, ns=ns)
            run("ip", "link", "set", end, "up", ns=ns)
        run("ip", "link", "add", "br0", "type", "bridge", ns=self.link)
        for dev in ("ms", "mc"):
            run("ip", "link", "set", dev, "master", "br0", ns=self.link)
            run("ip", "link", "set", dev, "up", ns=self.link)
        run("ip", "link", "set", "br0", "up", ns=self.link)
        # The fault table lives in the server namespace and names the client's
        # address only; its chains start empty.
        self.nft("add table inet netfault\n"
                 "add chain inet netfault in { type filter hook input priority 0; }\n"
                 "add chain inet netfault out { type filter hook output priority 0; }")
        return self

    def forward(self, port, to):
        """Connections to the server's port are taken by its port to."""
        self.nft("add table ip netfault_nat\n"
                 "add chain ip netfault_nat pre { type nat hook prerouting priority -100; }\n"
                 f"add rule ip netfault_nat pre tcp dport {port} redirect to :{to}")

    def nft(self, script):
        run("nft", "-f", "-", ns=self.server, input=script)

    # -- faults ---------------------------------------------------------------

    def heal(self):
        self.nft("flush chain inet netfault in\nflush chain inet netfault out")

    def loss(self, percent):
        """Drops percent of the packets each way, at random."""
        self.heal()
        self.nft(f"add rule inet netfault in ip saddr {CLIENT_ADDR} numgen random mod 100 < {percent} drop\n"
                 f"add rule inet netfault out ip daddr {CLIENT_ADDR} numgen random mod 100 < {percent} drop")

    def partition(self, refuse=False):
        """Drops everything between the two ends; refuse answers new
        connections with a reset instead (a server host that is up but
        whose service is unreachable)."""
        self.heal()
        if refuse:
            self.nft(f"add rule inet netfault in ip saddr {CLIENT_ADDR} tcp flags & (syn|ack) == syn "
                     "reject with tcp reset\n"
                     f"add rule inet netfault in ip saddr {CLIENT_ADDR} drop\n"
                     f"add rule inet netfault out ip daddr {CLIENT_ADDR} tcp flags & rst == rst accept\n"
                     f"add rule inet netfault out ip daddr {CLIENT_ADDR} drop")
        else:
            self.nft(f"add rule inet netfault in ip saddr {CLIENT_ADDR} drop\n"
                     f"add rule inet netfault out ip daddr {CLIENT_ADDR} drop")

    def delay(self, ms, jitter):
        """Puts a vde hub and wirefilter into the client's side of the link:
        its veth moves to a new bridge with tap A; tap B joins br0; the
        switch serves A and wirefilter joins its socket to B, delaying both
        directions by ms with the given jitter."""
        if self.vde:
            raise RuntimeError("delay already on")
        ln = self.link
        sock = os.path.join(self.dir, "vde")
        for tap in ("ta", "tb"):
            run("ip", "tuntap", "add", tap, "mode", "tap", ns=ln)
        run("ip", "link", "add", "br1", "type", "bridge", ns=ln)
        run("ip", "link", "set", "mc", "nomaster", ns=ln)
        run("ip", "link", "set", "mc", "master", "br1", ns=ln)
        run("ip", "link", "set", "ta", "master", "br1", ns=ln)
        run("ip", "link", "set", "tb", "master", "br0", ns=ln)
        for dev in ("ta", "tb", "br1"):
            run("ip", "link", "set", dev, "up", ns=ln)
        pidfile = os.path.join(self.dir, "vde.pid")
        with open(os.path.join(self.dir, "vde.log"), "w") as log:
            subprocess.run(["ip", "netns", "exec", ln, "vde_switch", "--daemon", "--hub", "--tap", "ta",
                            "--sock", sock, "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=log,
                           stderr=log, check=True)
        for _ in range(100):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.05)
        wlog = open(os.path.join(self.dir, "wirefilter.log"), "w")
        # wirefilter must have a standard input that stays open.
        wf = subprocess.Popen(["ip", "netns", "exec", ln, "sh", "-c",
                               f"sleep infinity | exec wirefilter -v {sock}:tap://tb -d {ms}+{jitter}"],
                              stdin=subprocess.DEVNULL, stdout=wlog, stderr=wlog, start_new_session=True)
        self.processes.append(wf)
        self.vde = {"pidfile": pidfile, "wirefilter": wf}

    # -- processes and sockets -------------------------------------------------

    def start(self, ns, cmd, **kw):
        p = subprocess.Popen(["ip", "netns", "exec", ns] + list(cmd), start_new_session=True, **kw)
        self.processes.append(p)
        return p

    def pool(self, ns):
        """Threads living in namespace ns, for sockets of that namespace."""
        if ns not in self._pools:
            self._pools[ns] = ThreadPoolExecutor(max_workers=8, initializer=enter, initargs=(ns,))
        return self._pools[ns]

    def in_ns(self, ns, fn, *args):
        return self.pool(ns).submit(fn, *args).result()

    def round_trip(self):
        """The mean round trip from the client to the server in seconds, from
        five TCP handshakes (the server's port 9 is closed: the reset is the
        answer); None when nothing came back."""
        def measure():
            import socket
            times = []
            for _ in range(5):
                s = socket.socket()
                s.settimeout(3)
                t = time.monotonic()
                try:
                    s.connect((SERVER_ADDR, 9))
                except ConnectionRefusedError:
                    times.append(time.monotonic() - t)
                except OSError:
                    pass
                finally:
                    s.close()
            return sum(times) / len(times) if times else None
        return self.in_ns(self.client, measure)

    # -- undoing ---------------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        for pool in self._pools.values():
            pool.shutdown(wait=False, cancel_futures=True)
        for p in reversed(self.processes):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.processes:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        # Whatever still runs inside the namespaces made here (the vde
        # switch daemon, a helper that escaped its group) was started by
        # this test: end those processes by id.
        for ns in self.namespaces:
            pids = run("ip", "netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for ns in self.namespaces:
            for _ in range(50):
                if run("ip", "netns", "del", ns, check=False).returncode == 0:
                    break
                time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)


def install_exit_handlers(lab):
    """SIGTERM and SIGINT (CTest's time-out, an impatient developer) end the
    test through its finally blocks, so close() runs."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    import atexit
    atexit.register(lab.close)


class SynWatch:
    """Records, in the server namespace, every connection attempt (a TCP SYN)
    from the client to a port, with its source port and time: the channel's
    reconnection attempts, seen before any filter acts on them."""

    def __init__(self, lab, port):
        import socket
        self.attempts = []  # (monotonic time, source port), first SYN of each
        self.syns = []
        self._seen = set()
        self._stop = threading.Event()
        self.port = port

        def body():
            enter(lab.server)
            s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
            s.bind(("s0", 0))
            s.settimeout(0.2)
            while not self._stop.is_set():
                try:
                    pkt = s.recv(128)
                except socket.timeout:
                    continue
                except OSError:  # the namespace is going away
                    break
                ip = pkt[14:]
                if len(ip) < 20 or ip[9] != 6:
                    continue
                tcp = ip[(ip[0] & 15) * 4:]
                if len(tcp) < 14:
                    continue
                sport = int.from_bytes(tcp[0:2], "big")
                dport = int.from_bytes(tcp[2:4], "big")
                flags = tcp[13]
                if dport == self.port and flags & 0x02 and not flags & 0x10:
                    now = time.monotonic()
                    self.syns.append((now, sport))
                    if sport not in self._seen:
                        self._seen.add(sport)
                        self.attempts.append((now, sport))
            s.close()

        self._thread = threading.Thread(target=body, daemon=True)
        self._thread.start()
        time.sleep(0.1)

    def since(self, t):
        return [a for a in self.attempts if a[0] >= t]

    def stop(self):
        self._stop.set()
        self._thread.join(2)
