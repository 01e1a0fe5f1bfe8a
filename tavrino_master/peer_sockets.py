"""The two ends of a TCP connection between the master and a client, as the
system of this host sees them (Linux's /proc/net/tcp and tcp6): what waits in
each end's queues, and which process holds the client's end when the client
runs here too. Nothing is found elsewhere, nor for a client on another host.
"""
import os
import socket
import struct

TABLES = ((socket.AF_INET, "/proc/net/tcp"), (socket.AF_INET6, "/proc/net/tcp6"))
# Where the system's receive-buffer limits are: a TCP connection's grows up to
# tcp_rmem's last value on its own, a socket that sets its own up to twice rmem_max.
TCP_RMEM = "/proc/sys/net/ipv4/tcp_rmem"
RMEM_MAX = "/proc/sys/net/core/rmem_max"
# Linux's own default for tcp_rmem's maximum, taken where it cannot be read.
DEFAULT_RECEIVE_LIMIT = 6 * 1024 * 1024


class End:
    """One end of a connection: bytes its socket has not sent or not seen
    acknowledged (`unsent`), bytes received that its process has not read
    (`unread`), and the socket's inode."""

    __slots__ = ("unsent", "unread", "inode")

    def __init__(self, unsent, unread, inode):
        self.unsent, self.unread, self.inode = unsent, unread, inode


def _address(family, host, port):
    """An address as the tables write it: the address's 32-bit words in the
    host's byte order, each as eight hex digits, then the port."""
    packed = socket.inet_pton(family, host)
    words = struct.unpack(f"={len(packed) // 4}I", packed)
    return "".join(f"{word:08X}" for word in words) + f":{port:04X}"


def _end(line):
    fields = line.split()
    unsent, unread = fields[4].split(":")
    return End(int(unsent, 16), int(unread, 16), int(fields[9]))


def ends(local, remote):
    """(this end, the client's end) of the connection from `local` to `remote`,
    (host, port) pairs as the master's socket names them: each an End, or
    None where the table lists no such end (the client's, for one elsewhere).
    (None, None) where the tables cannot be read."""
    for family, table in TABLES:
        try:
            here = _address(family, local[0], local[1])
            there = _address(family, remote[0], remote[1])
        except (OSError, ValueError, TypeError, IndexError):
            continue
        try:
            with open(table, encoding="ascii") as f:
                text = f.read()
        except OSError:
            return None, None
        found = []
        for pair in (f" {here} {there} ", f" {there} {here} "):
            at = text.find(pair)
            found.append(None if at < 0 else _end(text[text.rfind("\n", 0, at) + 1:text.find("\n", at)]))
        return tuple(found)
    return None, None


def unread_from_client(local, remote):
    """Bytes the client has sent (or its socket still holds to send) that
    this end has not read yet, on the connection from `local` to `remote`
    (see ends()); 0 where neither end is listed."""
    ours, theirs = ends(local, remote)
    return (0 if ours is None else ours.unread) + (0 if theirs is None else theirs.unsent)


def holds(pid, inode):
    """Whether process `pid` holds the socket `inode` among its open files."""
    name = f"socket:[{inode}]"
    folder = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(folder)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"{folder}/{fd}") == name:
                return True
        except OSError:  # closed meanwhile
            continue
    return False


def client_held_by(pid, local, remote):
    """Whether process `pid` holds the client's end of the connection from
    `local` to `remote` (see ends())."""
    _, client = ends(local, remote)
    return client is not None and holds(pid, client.inode)


def receive_limit():
    """The most a TCP connection's receive queue can hold on this host."""
    limit = DEFAULT_RECEIVE_LIMIT
    try:
        with open(TCP_RMEM, encoding="ascii") as f:
            limit = int(f.read().split()[2])
        with open(RMEM_MAX, encoding="ascii") as f:
            limit = max(limit, 2 * int(f.read().split()[0]))
    except (OSError, ValueError, IndexError):
        pass
    return limit
