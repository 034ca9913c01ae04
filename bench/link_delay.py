#!/usr/bin/env python3
"""A TCP relay that holds every chunk for a fixed time in each direction: the
latency of a simulated link where the kernel has no netem.
Usage: link_delay.py <listen address> <listen port> <target address> <target port> <one-way ms>"""
import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            loop.call_at(loop.time() + delay, writer.write, data)
    finally:
        loop.call_at(loop.time() + delay, writer.close)


async def main():
    listen_host, listen_port, target_host, target_port, ms = sys.argv[1:6]
    delay = float(ms) / 1000.0

    async def serve(reader, writer):
        up_reader, up_writer = await asyncio.open_connection(target_host, int(target_port))
        await asyncio.gather(pipe(reader, up_writer, delay), pipe(up_reader, writer, delay))

    server = await asyncio.start_server(serve, listen_host, int(listen_port))
    async with server:
        await server.serve_forever()


asyncio.run(main())
