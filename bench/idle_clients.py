#!/usr/bin/python3
"""Holds N idle tunnel clients (keys idle-key-0..N-1) on one server; prints
"ready N" once every client got its connected message, then idles until
terminated. Answers JSON pings so that heartbeats keep them connected."""
import asyncio
import json
import resource
import sys

import websockets


async def one(port, i, ready):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws?key=idle-key-{i}", ping_interval=None,
                                  compression=None, max_size=None)
    await ws.recv()
    ready.append(i)
    async for raw in ws:
        if isinstance(raw, str) and json.loads(raw).get("type") == "ping":
            await ws.send('{"type":"pong"}')


async def main(port, count):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ready = []
    tasks = []
    for start in range(0, count, 200):
        batch = [asyncio.create_task(one(port, i, ready)) for i in range(start, min(count, start + 200))]
        tasks += batch
        while len(ready) < min(count, start + 200):
            await asyncio.sleep(0.01)
    print(f"ready {len(ready)}", flush=True)
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
