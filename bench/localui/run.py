#!/usr/bin/python3
"""Compares the local UI server's API proxy with nginx as a reverse proxy to
the same upstream, in one run on this machine.

usage: bench/localui/run.py BUILD_DIR   (a build with -DKESTRUNE_BUILD_BENCH=ON)

Both proxies stand in front of the same upstream, an nginx that answers
every request with "return 200", and run on the same two cores (PROXY_CPUS,
default 0,1; the load and the upstream on LOAD_CPUS, default 2-5). For 10,
50, 200 and 1,000 connections (CONNECTIONS) it warms both up, then times them
in alternating rounds (ROUNDS, default 3) of a small "/api/" request with
keep-alive (wrk -t2 -cN -d10s) and prints the medians of requests per second
and p99 for both. Then the throughput of 100 MB streamed answers (from a
stand-in server, as nginx cannot make them) with the proxy's peak memory.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SMALL_SECONDS = 10
STREAM_SECONDS = 8
BIG = 100 * 1024 * 1024
LOAD_CPUS = os.environ.get("LOAD_CPUS", "2-5")


def start(argv, **kw):
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
    return proc


def read_kv(proc, count):
    out = {}
    for _ in range(count):
        key, value = proc.stdout.readline().strip().split(" ", 1)
        out[key] = value
    return out


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    try:
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
        return [int(p) for p in out.split()]
    except OSError:
        return []


def wrk(url, threads, conns, seconds, headers):
    argv = pinned(LOAD_CPUS, []) + ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency"]
    for h in headers:
        argv += ["-H", h]
    argv.append(url)
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout


def unit_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        raise RuntimeError("unexpected latency " + repr(text))
    value, unit = float(m.group(1)), m.group(2)
    return {"us": value / 1000, "ms": value, "s": value * 1000, "m": value * 60000}[unit]


def unit_bytes(text):
    m = re.match(r"([\d.]+)(B|KB|MB|GB)", text)
    scale = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}[m.group(2)]
    return float(m.group(1)) * scale


def cpu_seconds(pids):
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick  # utime + stime
        except OSError:
            pass
    return total


def small(url, headers, pids, conns, seconds=SMALL_SECONDS):
    """Requests per second, p50, p99, errors, and the proxy's processor time
    per request in microseconds (user + system of its processes)."""
    before = cpu_seconds(pids())
    out = wrk(url, 2, conns, seconds, headers)
    used = cpu_seconds(pids()) - before
    if "50%" not in out:
        raise RuntimeError("wrk gave no latency distribution:\n" + out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = unit_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = unit_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockets = re.search(r"Socket errors: (.*)", out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return (rps, p50, p99, int(errors.group(1)) if errors else 0, 1e6 * used / max(requests, 1),
            sockets.group(1) if sockets else "")


def stream(url, headers, pids):
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pids()))
            time.sleep(0.05)

    before = rss_kib(pids())
    t = threading.Thread(target=sample)
    t.start()
    out = wrk(url, 1, 1, STREAM_SECONDS, headers)
    done.set()
    t.join()
    rate = unit_bytes(re.search(r"Transfer/sec:\s+(\S+)", out).group(1))
    return rate, before, peak[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def nginx(work, name, server_block, workers, cpus):
    """Starts one nginx with its own prefix directory; returns the process."""
    prefix = os.path.join(work, name)
    os.makedirs(prefix)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes {workers};
worker_rlimit_nofile 8192;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  {server_block}
}}
""")
    return subprocess.Popen(pinned(cpus, ["nginx", "-c", conf, "-p", prefix]), stdout=subprocess.DEVNULL)


def pinned(cpus, argv):
    return ["taskset", "-c", cpus] + argv if cpus else argv


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    # The two proxies share the same two cores; the upstream and the load
    # generator run on others, so neither proxy is starved by them.
    proxy_cpus = os.environ.get("PROXY_CPUS", "0,1")
    other_cpus = LOAD_CPUS
    conns_list = [int(c) for c in os.environ.get("CONNECTIONS", "10,50,200,1000").split(",")]
    rounds = int(os.environ.get("ROUNDS", "3"))
    work = tempfile.mkdtemp(prefix="kestrune-proxy-bench-")
    procs = []
    try:
        # The same upstream for both proxies: nginx answering every request
        # with a fixed short body, which costs it almost nothing.
        up_port = free_port()
        procs.append(nginx(work, "upstream", f"""
  server {{
    listen 127.0.0.1:{up_port} reuseport backlog=4096;
    keepalive_requests 1000000;
    location / {{ default_type application/json; return 200 '{{"ok":true,"user":"demo"}}'; }}
  }}""", 2, other_cpus))
        # Both proxies also stream 100 MB answers from a stand-in server.
        streamer = start(pinned(other_cpus, [f"{build}/bench/localui/localui_bench_upstream", "2"]))
        procs.append(streamer)
        big_port = int(read_kv(streamer, 1)["port"])
        wait_port(up_port)
        root = f"http://127.0.0.1:{up_port}"
        big_root = f"http://127.0.0.1:{big_port}"

        ours = start(pinned(proxy_cpus, [f"{build}/bench/localui/localui_bench_proxy", root,
                                         f"{build}/assets/company-dashboard.zip"]))
        procs.append(ours)
        info = read_kv(ours, 2)
        our_port = int(info["port"])
        cookie = info["cookie"]
        ours_big = start(pinned(proxy_cpus, [f"{build}/bench/localui/localui_bench_proxy", big_root,
                                             f"{build}/assets/company-dashboard.zip"]))
        procs.append(ours_big)
        info_big = read_kv(ours_big, 2)

        nginx_port = free_port()
        # keepalive counts per worker: 2 x 8 idle connections, the same 16 in
        # all that the local UI server keeps.
        proxy = nginx(work, "proxy", f"""
  upstream company {{ server 127.0.0.1:{up_port}; keepalive 8; }}
  upstream big {{ server 127.0.0.1:{big_port}; keepalive 8; }}
  server {{
    listen 127.0.0.1:{nginx_port} backlog=4096;
    keepalive_requests 1000000;
    location /api/big {{
      proxy_pass http://big;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
    location /api/ {{
      proxy_pass http://company;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}""", 2, proxy_cpus)
        procs.append(proxy)
        wait_port(nginx_port)

        our_headers = [f"Cookie: {cookie}"]
        targets = {
            "nginx": (f"http://127.0.0.1:{nginx_port}/api/small", [], lambda: children(proxy.pid)),
            "localui": (f"http://127.0.0.1:{our_port}/api/small", our_headers, lambda: [ours.pid]),
        }
        print(f"small /api/ request, keep-alive, wrk -t2 (load on cpus {other_cpus}); both proxies on "
              f"cpus {proxy_cpus}; the same nginx 'return 200' upstream; {rounds} alternating rounds of "
              f"{SMALL_SECONDS} s after a warm-up; medians:", flush=True)
        table = {}
        for conns in conns_list:
            for name, (url, headers, pids) in targets.items():
                small(url, headers, pids, conns, 2)  # warm-up: connections, caches, the upstream pool
            runs = {name: [] for name in targets}
            for r in range(rounds):
                order = list(targets) if r % 2 == 0 else list(reversed(targets))
                for name in order:
                    url, headers, pids = targets[name]
                    runs[name].append(small(url, headers, pids, conns))
            table[conns] = {}
            for name in targets:
                rs = sorted(runs[name], key=lambda x: x[0])
                mid = rs[len(rs) // 2]
                p99s = sorted(x[2] for x in runs[name])
                table[conns][name] = (mid[0], p99s[len(p99s) // 2], mid[1], mid[3], mid[4], mid[5],
                                      rs[0][0], rs[-1][0])
                rps, p99, p50, errors, cpu, sockets, lo, hi = table[conns][name]
                print(f"  -c{conns:<5d} {name:8s} {rps:9.0f} req/s ({lo:.0f} to {hi:.0f})  p50 {p50:7.3f} ms  "
                      f"p99 {p99:7.3f} ms  non-2xx {errors}  processor {cpu:5.1f} us/request"
                      f"{'  socket errors ' + sockets if sockets else ''}", flush=True)
        streams = {}
        streams["nginx"] = stream(f"http://127.0.0.1:{nginx_port}/api/big?size={BIG}", [],
                                  lambda: children(proxy.pid))
        streams["localui"] = stream(f"http://127.0.0.1:{int(info_big['port'])}/api/big?size={BIG}",
                                    [f"Cookie: {info_big['cookie']}"], lambda: [ours_big.pid])
        print("100 MB streamed answers, one connection:")
        for name in ("nginx", "localui"):
            rate, before, peak = streams[name]
            print(f"  {name:8s} {rate / 1e9:6.2f} GB/s   RSS before {before / 1024:6.1f} MiB   peak {peak / 1024:6.1f} MiB")
        for conns in conns_list:
            o, n = table[conns]["localui"], table[conns]["nginx"]
            print(f"ROW\tproxied small /api/ request, {conns} connections\t{o[0]:.0f} req/s, p99 {o[1]:.2f} ms\t"
                  f"{n[0]:.0f} req/s, p99 {n[1]:.2f} ms (nginx, same upstream)\t"
                  f"{o[0] / n[0]:.2f}x, p99 {o[1] / n[1]:.2f}x\t>= 1.2x, p99 <= nginx's")
        print(f"ROW\tproxied 100 MB answer\t{streams['localui'][0] / 1e9:.2f} GB/s, peak {streams['localui'][2] / 1024:.0f} MiB\t"
              f"{streams['nginx'][0] / 1e9:.2f} GB/s (nginx)\t{streams['localui'][0] / streams['nginx'][0]:.2f}x\t-")
    finally:
        for p in procs:
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
