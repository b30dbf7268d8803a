#!/usr/bin/env python3
"""A TCP relay that holds every byte back for a fixed time in each direction.

Usage: delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS [RATE_MBIT]

Listens on 127.0.0.1:LISTEN_PORT and connects each client to
127.0.0.1:TARGET_PORT. Whatever arrives from either side is passed on
DELAY_MS milliseconds later, in order: a wide-area round trip of twice
DELAY_MS. Without RATE_MBIT the link has loopback bandwidth; with it, each
direction carries at most RATE_MBIT megabits per second, shared by every
connection, as one access link would. Prints "ready" once it listens.
"""
import asyncio
import sys
import time

CHUNK = 1 << 16


class Link:
    """One direction of the link: when it is free to carry the next bytes."""

    def __init__(self, rate_mbit):
        self.seconds_per_byte = 8 / (rate_mbit * 1e6) if rate_mbit else 0
        self.free_at = 0.0

    def reserve(self, due, size):
        """The time the last of `size` bytes, due at `due`, has crossed."""
        start = max(due, self.free_at)
        self.free_at = start + size * self.seconds_per_byte
        return self.free_at


async def pipe(reader, writer, delay, link):
    queue = asyncio.Queue()

    async def receive():
        while True:
            data = await reader.read(CHUNK)
            queue.put_nowait((time.monotonic() + delay, data))
            if not data:
                return

    async def send():
        while True:
            due, data = await queue.get()
            if data:
                due = link.reserve(due, len(data))
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(receive(), send())
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main():
    listen_port, target_port, delay_ms = (int(argument) for argument in sys.argv[1:4])
    delay = delay_ms / 1000.0
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    upstream, downstream = Link(rate), Link(rate)

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay, upstream),
                             pipe(server_reader, client_writer, delay, downstream))

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
