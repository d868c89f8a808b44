"""The substitute company server for end-to-end tests: started on a free
loopback port, stopped with the test, its control API at hand."""

import json
import os
import subprocess
import threading
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "devserver", "server.py")


class DevServer:
    def __init__(self, *args):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--port", "0", "--no-initial-code", *args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.root = None
        self.lines = []
        marker = "devserver listening on "
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith(marker):
                self.root = line[len(marker):].strip()
                break
        if not self.root:
            self.stop()
            raise RuntimeError("devserver did not start:\n" + "".join(self.lines))
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def control(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.root + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"} if data else {})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            text = response.read().decode()
        return json.loads(text) if text else None

    def put_bytes(self, path, data, content_type="application/octet-stream"):
        request = urllib.request.Request(self.root + path, data=data, method="PUT",
                                         headers={"Content-Type": content_type})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read().decode() or "null")

    def events(self, query, count=0, timeout=10):
        return self.control(
            "GET", f"/_control/events?{query}&count={count}&timeout={timeout}",
            timeout=timeout + 10)["events"]

    def pairing_code(self):
        return self.control("POST", "/_control/pairing-code")["code"]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
