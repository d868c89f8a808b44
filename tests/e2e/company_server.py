"""The substitute company server for tests written with asyncio: the same
process as devserver.DevServer, its control calls run off the event loop so
that a long wait on the server never stalls the DevTools connections.

Run with /usr/bin/python3 (Debian's aiohttp).
"""

import asyncio
import urllib.parse

from devserver import DevServer


class CompanyServer:
    def __init__(self, *args):
        self.args = args
        self._server = None
        self.root = None

    async def start(self):
        self._server = await asyncio.to_thread(DevServer, *self.args)
        self.root = self._server.root
        return self

    def log(self):
        return "".join(self._server.lines) if self._server else ""

    async def control(self, method, path, body=None, timeout=30):
        return await asyncio.to_thread(self._server.control, method, path, body, timeout)

    async def next_event(self):
        return (await self.control("GET", "/_control/events?kind=none&timeout=0"))["next"]

    async def events(self, since=0, count=0, timeout=10, **match):
        """Events after index since that match every given member; waits up
        to timeout seconds for count of them."""
        query = urllib.parse.urlencode(dict(match, since=since))
        return await asyncio.to_thread(self._server.events, query, count, timeout)

    async def stop(self):
        if self._server:
            await asyncio.to_thread(self._server.stop)
