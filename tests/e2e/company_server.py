"""The substitute company server (devserver/server.py) for end-to-end tests:
started on a free loopback port, driven through its control API.

Run with /usr/bin/python3 (Debian's aiohttp).
"""

import asyncio
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

import aiohttp

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "devserver", "server.py")


class CompanyServer:
    def __init__(self, *args):
        self.args = list(args)
        self.dir = tempfile.mkdtemp(prefix="kestrune-devserver-")
        self.port_file = os.path.join(self.dir, "port")
        self.log_path = os.path.join(self.dir, "server.log")
        self.process = None
        self.root = None
        self._session = None

    async def start(self, timeout=20):
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--port-file", self.port_file] + self.args,
            stdout=self._log, stderr=self._log)
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.port_file):
            if self.process.poll() is not None:
                raise RuntimeError(f"devserver exited with {self.process.returncode}:\n{self.log()}")
            if time.monotonic() >= deadline:
                raise TimeoutError("devserver did not report its port")
            await asyncio.sleep(0.05)
        with open(self.port_file) as f:
            self.root = f"http://127.0.0.1:{int(f.read())}"
        self._session = aiohttp.ClientSession()
        return self

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    async def control(self, method, path, body=None, timeout=30):
        async with self._session.request(method, self.root + path, json=body,
                                         timeout=aiohttp.ClientTimeout(total=timeout)) as r:
            data = await r.json(content_type=None)
            if r.status >= 400:
                raise RuntimeError(f"{method} {path}: {r.status} {data}")
            return data

    async def next_event(self):
        return (await self.control("GET", "/_control/events?kind=none&timeout=0"))["next"]

    async def events(self, since=0, count=0, timeout=10, **match):
        """Events after index since that match every given member; waits up
        to timeout seconds for count of them."""
        query = urllib.parse.urlencode(dict(match, since=since, count=count, timeout=timeout))
        path = "/_control/events?" + query
        return (await self.control("GET", path, timeout=timeout + 10))["events"]

    async def stop(self):
        if self._session:
            await self._session.close()
            self._session = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "_log", None):
            self._log.close()
