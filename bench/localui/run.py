#!/usr/bin/python3
"""Compares the local UI server's API proxy with nginx as a reverse proxy to
the same upstream, in one run on this machine.

usage: bench/localui/run.py BUILD_DIR   (a build with -DKESTRUNE_BUILD_BENCH=ON)

Measures, for each proxy: requests per second and p50/p99 latency of a small
"/api/" request with keep-alive (wrk, 2 threads, 50 connections), and the
throughput of 100 MB streamed answers with the proxy's peak memory.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SMALL_SECONDS = 10
STREAM_SECONDS = 8
BIG = 100 * 1024 * 1024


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
    argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{seconds}s", "--latency"]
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


def small(url, headers, pids):
    """Requests per second, p50, p99, errors, and the proxy's processor time
    per request in microseconds (user + system of its processes)."""
    before = cpu_seconds(pids())
    out = wrk(url, 2, 50, SMALL_SECONDS, headers)
    used = cpu_seconds(pids()) - before
    if "50%" not in out:
        raise RuntimeError("wrk gave no latency distribution:\n" + out)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = unit_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = unit_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, p50, p99, int(errors.group(1)) if errors else 0, 1e6 * used / max(requests, 1)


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


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    work = tempfile.mkdtemp(prefix="kestrune-proxy-bench-")
    procs = []
    try:
        upstream = start([f"{build}/bench/localui/localui_bench_upstream", "2"])
        procs.append(upstream)
        up_port = int(read_kv(upstream, 1)["port"])
        root = f"http://127.0.0.1:{up_port}"

        ours = start([f"{build}/bench/localui/localui_bench_proxy", root, f"{build}/assets/company-dashboard.zip"])
        procs.append(ours)
        info = read_kv(ours, 2)
        our_port = int(info["port"])
        cookie = info["cookie"]

        nginx_port = 0
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            nginx_port = s.getsockname()[1]
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  # keepalive counts per worker: 2 x 8 idle connections, the same 16 in all
  # that the local UI server keeps.
  upstream company {{ server 127.0.0.1:{up_port}; keepalive 8; }}
  server {{
    listen 127.0.0.1:{nginx_port};
    location /api/ {{
      proxy_pass http://company;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
""")
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL)
        procs.append(nginx)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", nginx_port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)

        our_headers = [f"Cookie: {cookie}"]
        results = {}
        results["nginx"] = small(f"http://127.0.0.1:{nginx_port}/api/small", [],
                                 lambda: children(nginx.pid))
        results["localui"] = small(f"http://127.0.0.1:{our_port}/api/small", our_headers,
                                   lambda: [ours.pid])
        streams = {}
        streams["nginx"] = stream(f"http://127.0.0.1:{nginx_port}/api/big?size={BIG}", [],
                                  lambda: children(nginx.pid))
        streams["localui"] = stream(f"http://127.0.0.1:{our_port}/api/big?size={BIG}", our_headers,
                                    lambda: [ours.pid])

        print("small /api/ request, keep-alive, wrk -t2 -c50:")
        for name in ("nginx", "localui"):
            rps, p50, p99, errors, cpu = results[name]
            print(f"  {name:8s} {rps:10.0f} req/s   p50 {p50:7.3f} ms   p99 {p99:7.3f} ms   "
                  f"non-2xx {errors}   processor {cpu:5.1f} us/request")
        print(f"  ratio localui/nginx: {results['localui'][0] / results['nginx'][0]:.2f}x requests per second")
        print("100 MB streamed answers, one connection:")
        for name in ("nginx", "localui"):
            rate, before, peak = streams[name]
            print(f"  {name:8s} {rate / 1e9:6.2f} GB/s   RSS before {before / 1024:6.1f} MiB   peak {peak / 1024:6.1f} MiB")
        print(f"  ratio localui/nginx: {streams['localui'][0] / streams['nginx'][0]:.2f}x throughput")
        ours_small, nginx_small = results["localui"], results["nginx"]
        print(f"ROW\tproxied small /api/ request\t{ours_small[0]:.0f} req/s, p99 {ours_small[2]:.2f} ms\t"
              f"{nginx_small[0]:.0f} req/s, p99 {nginx_small[2]:.2f} ms (nginx)\t"
              f"{ours_small[0] / nginx_small[0]:.2f}x\t>= 1.2x, p99 < 5 ms")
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
