"""Real HTTP and WebSocket clients for the control window's test, one request per run, with
the result as one JSON line on stdout:
    get URL             {"status": 200, "body": "...", "location": "..."}  (no redirects followed)
    echo URL TEXT       {"echo": "..."}  the first message the server sends back
A connection that fails prints {"error": "..."}. Every step is bounded by a 10 s time-out.
    swarm URL N         N clients that echo and reconnect whenever their connection ends,
                        until stdin closes (at most 300 s); a line every 0.2 s and a last one:
                        {"connected": .., "connections": .., "echoes": .., "wrong": .., "done": ..}"""
import asyncio
import json
import ssl
import sys
import threading

import requests
import urllib3
import websockets


def get(url):
    urllib3.disable_warnings()
    r = requests.get(url, allow_redirects=False, verify=False, timeout=10)
    return {"status": r.status_code, "body": r.text, "location": r.headers.get("Location", "")}


async def echo(url, text):
    context = None
    if url.startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(url, ssl=context, open_timeout=10, compression=None) as ws:
        await ws.send(text)
        return {"echo": await asyncio.wait_for(ws.recv(), 10)}


async def swarm(url, count):
    state = {"connected": 0, "connections": 0, "echoes": 0, "wrong": 0, "done": False}
    stop = asyncio.Event()

    async def client(i):
        n = 0
        while not stop.is_set():
            try:
                async with websockets.connect(url, open_timeout=30, ping_interval=None,
                                              close_timeout=5, compression=None) as ws:
                    state["connected"] += 1
                    state["connections"] += 1
                    try:
                        while not stop.is_set():
                            text = f"{i}.{n}"
                            await ws.send(text)
                            if await asyncio.wait_for(ws.recv(), 30) != text:
                                state["wrong"] += 1
                            state["echoes"] += 1
                            n += 1
                    finally:
                        state["connected"] -= 1
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                await asyncio.sleep(0.5)  # stopped, or not started yet: try again

    async def report():
        while not stop.is_set():
            print(json.dumps(state), flush=True)
            await asyncio.sleep(0.2)

    loop = asyncio.get_running_loop()
    stdin_closed = asyncio.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), loop.call_soon_threadsafe(stdin_closed.set)),
                     daemon=True).start()
    tasks = [asyncio.create_task(client(i)) for i in range(count)]
    reporter = asyncio.create_task(report())
    try:
        await asyncio.wait_for(stdin_closed.wait(), 300)
    except asyncio.TimeoutError:
        pass
    stop.set()
    await asyncio.wait_for(asyncio.gather(*tasks, reporter), 60)
    state["done"] = True
    print(json.dumps(state), flush=True)


def main():
    if sys.argv[1] == "swarm":
        asyncio.run(swarm(sys.argv[2], int(sys.argv[3])))
        return
    try:
        if sys.argv[1] == "get":
            result = get(sys.argv[2])
        else:
            result = asyncio.run(echo(sys.argv[2], sys.argv[3]))
    except Exception as e:  # reported to the test, which decides
        result = {"error": f"{type(e).__name__}: {e}"}
    print(json.dumps(result))


main()
