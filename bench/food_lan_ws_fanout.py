# The devices of the WebSocket fan-out benchmark: N clients on one event
# loop, each timing every event from the send time the server was given
# ("message": nanoseconds since the epoch) to its arrival. Prints "READY"
# once all are connected, then one JSON line with the figures once every
# client has EXPECTED events (or 30 s passed); "FALHOU: ..." and exit 1 when
# a client could not connect. SOURCE, when given, is the local address the
# clients connect from: the server lets one address hold a few dozen
# connections, as one device each, so a hundred clients of one machine are
# spread over loopback addresses (127.0.0.x).
#   food_lan_ws_fanout.py URL TOKEN CLIENTS EXPECTED [SOURCE]
import asyncio
import json
import sys
import time

import websockets


async def client(url, token, expected, delays, orders, ready, failures, source):
    extra = {"local_addr": (source, 0)} if source else {}
    try:
        ws = await websockets.connect(url, extra_headers={"Authorization": "Bearer " + token}, ping_interval=None,
                                      max_queue=None, max_size=None, **extra)
    except Exception as e:  # a refused handshake must end the run, not hang it
        failures.append(repr(e))
        ready.release()
        return
    ready.release()
    mine, last, in_order = [], -1, True
    try:
        while len(mine) < expected:
            text = await ws.recv()
            now = time.time_ns()
            event = json.loads(text)
            seq = event["timestampMillis"]
            in_order = in_order and seq == last + 1
            last = seq
            mine.append((now - int(event["message"])) / 1e6)
    except websockets.ConnectionClosed:
        pass
    delays.extend(mine)
    orders.append(in_order and len(mine) == expected)
    await ws.close()


async def main():
    url, token, n, expected = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    source = sys.argv[5] if len(sys.argv) > 5 else None
    delays, orders, failures = [], [], []
    ready = asyncio.Semaphore(0)
    tasks = [asyncio.create_task(client(url, token, expected, delays, orders, ready, failures, source))
             for _ in range(n)]
    for _ in range(n):
        await ready.acquire()
    if failures:
        print("FALHOU: %d de %d clientes sem conexão: %s" % (len(failures), n, failures[0]), flush=True)
        sys.exit(1)
    print("READY", flush=True)
    await asyncio.wait(tasks, timeout=30)
    delays.sort()
    pick = lambda p: delays[min(len(delays) - 1, int(p * (len(delays) - 1)))] if delays else -1
    print(json.dumps({"received": len(delays), "complete": sum(orders), "p50": pick(0.5), "p99": pick(0.99),
                      "max": pick(1.0)}), flush=True)


asyncio.run(main())
