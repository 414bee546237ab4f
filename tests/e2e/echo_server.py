"""An echo server for the tests' peers: TCP or UDP, each connection's
bytes sent back as they came.

Reading never waits for writing: what the peer has not taken yet is held
in this process, so a client that sends all it has before it reads (a
10 MiB upload through a relay) cannot stall the echo, and the echo cannot
stall the relay between them. When the peer ends its sending half, the echo
sends what it still holds and then ends its own.

    python3 echo_server.py tcp|udp ADDRESS PORT [GREETING]

prints "listening" once it takes connections (or datagrams). A TCP echo
with a GREETING sends it first on each connection (a server that greets,
as POP3 does, then echoes).
"""
import asyncio
import socket
import sys


async def serve_connection(reader, writer, greeting=b""):
    held = asyncio.Queue()
    if greeting:
        held.put_nowait(greeting)

    async def send_back():
        while (data := await held.get()) is not None:
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    sender = asyncio.ensure_future(send_back())
    try:
        while data := await reader.read(65536):
            held.put_nowait(data)
        held.put_nowait(None)
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
    finally:
        writer.close()


class DatagramEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        self.transport.sendto(data, address)


async def main(kind, address, port, greeting):
    loop = asyncio.get_running_loop()
    if kind == "tcp":
        server = await asyncio.start_server(
            lambda r, w: serve_connection(r, w, greeting), address, port, reuse_address=True,
            backlog=1024)
    else:
        await loop.create_datagram_endpoint(DatagramEcho, local_addr=(address, port),
                                            family=socket.AF_INET)
    print("listening", flush=True)
    await asyncio.Event().wait()
    if kind == "tcp":
        server.close()


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("tcp", "udp"):
        sys.exit("usage: echo_server.py tcp|udp ADDRESS PORT [GREETING]")
    greeting = sys.argv[4].encode() if len(sys.argv) == 5 else b""
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), greeting))
