# A device's WebSocket, spoken by an independent client library for the
# food LAN tests. Prints "OPEN" once connected, "MSG <text>" for each text
# message, "PONG" when its ping was answered, and "CLOSE <code>" when the
# connection ends (or "STATUS <n>" when the handshake is refused).
#   lan_ws_client.py URL TOKEN [listen|chatter]
import asyncio
import sys

import websockets


async def main():
    url, token = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else "listen"
    headers = {"Authorization": "Bearer " + token} if token != "-" else {}
    try:
        ws = await websockets.connect(url, extra_headers=headers, ping_interval=None, max_queue=None,
                                      close_timeout=2, max_size=None)
    except websockets.InvalidStatusCode as e:
        print("STATUS %d" % e.status_code, flush=True)
        return
    print("OPEN", flush=True)
    if mode == "chatter":
        await ws.send("olá")
        await ws.send(b"\x00\x01\x02")
        pong = await ws.ping(b"p")
        await asyncio.wait_for(pong, 3)
        print("PONG", flush=True)
    try:
        async for message in ws:
            if isinstance(message, str):
                print("MSG " + message, flush=True)
            else:
                print("BINARY", flush=True)
    except websockets.ConnectionClosed:
        pass
    print("CLOSE %s" % ws.close_code, flush=True)


asyncio.run(main())
