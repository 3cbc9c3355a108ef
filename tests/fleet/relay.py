#!/usr/bin/env python3
"""Forwards TCP connections from the hosts' side of their veth links to the
simulated center, which listens on 127.0.0.1 only.

usage: relay.py TARGET_PORT LISTEN_PORT ADDRESS...   (prints "ready" once listening)
"""
import asyncio
import sys


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main():
    target, port, addresses = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]

    async def handle(client_reader, client_writer):
        try:
            center_reader, center_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, center_writer), pipe(center_reader, client_writer))

    servers = [await asyncio.start_server(handle, a, port) for a in addresses]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
