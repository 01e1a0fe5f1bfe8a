"""Keeps the other users of this machine from the master.

The master runs workbook code as the user who started it, and a loopback port
is open to every account on the machine. So a connection whose peer has one of
this machine's own addresses is served only when the socket at its other end
belongs to the master's user, as the kernel names its owner (peer_sockets). The
check is made as the connection is accepted, before anything is read from it
(tavrino_master/listener.py). A peer on this machine whose owner cannot be
found is refused; one that is gone already (a port check that connects and
closes) is closed without a warning, since there is nothing to serve; a peer on
another machine, which only a --host other than loopback lets in, is served as
before. A refused connection is closed at once, with a 403 when its request has
already come.
"""
import asyncio
import os
import socket
import time

from tavrino_master import peer_sockets
from tavrino_master.logging_config import get_logger

logger = get_logger(__name__)

# The verdict on a connection whose peer has closed its end before it was checked.
GONE = "its peer had gone before it was checked"
# Refusals logged one by one in a second; those beyond are counted in one line.
WARNINGS_PER_SECOND = 10
# What of a refused request is read before its 403, so that the close does not reset the connection under the
# answer; a peer that sent more gets the reset.
HEARD_LIMIT = 64 * 1024
FORBIDDEN = (b"HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 10\r\n"
             b"connection: close\r\n\r\nForbidden\n")


def socket_owner(local, remote, diagnostics=None):
    """The uid owning the socket of this machine whose own end is `local` and whose
    other end is `remote` (both (address, port)); None when no process holds one."""
    found = peer_sockets.end(local, remote, diagnostics)
    return found.uid if found is not None and found.inode else None


def _shown(address):
    host, port = address[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def refusal(sock):
    """Why the connection of the accepted socket `sock` is not served: GONE, or the reason it is refused; None
    when it is served."""
    if sock.family not in (socket.AF_INET, socket.AF_INET6):
        return None
    try:
        host = sock.getpeername()[0]
        if host != sock.getsockname()[0] and not peer_sockets.own_address(host):
            return None  # another machine's
        found = peer_sockets.peer_end(sock)
    except OSError:  # reset before it was looked at
        return GONE
    if found is None:
        return "the owner of its socket could not be found"
    if not found.inode:
        return GONE
    if found.uid != os.geteuid():
        return f"its process runs as uid {found.uid}, not as the master's uid {os.geteuid()}"
    return None


def turn_away(sock, address, why):
    """Closes at once the connection of `sock` from `address`, which is not served for `why` (refusal()). A
    refused peer's request that has already come is read and answered with 403, and the refusal logged."""
    if why is GONE:
        logger.debug("Closed the connection from %s: %s", _shown(address), why)
    else:
        _warnings.warn(f"Refused the connection from {_shown(address)}: {why}")
        if _heard(sock):
            try:
                sock.send(FORBIDDEN, socket.MSG_DONTWAIT)
            except OSError:
                pass
    sock.close()


def _heard(sock):
    """Bytes read of what the peer of `sock` has sent so far (at most HEARD_LIMIT), without waiting."""
    heard = 0
    try:
        while heard < HEARD_LIMIT:
            data = sock.recv(HEARD_LIMIT, socket.MSG_DONTWAIT)
            if not data:
                break
            heard += len(data)
    except OSError:  # nothing more now, or reset
        pass
    return heard


class _Warnings:
    """Refusal warnings, at most WARNINGS_PER_SECOND lines in a second; the rest counted in one line at its end."""

    def __init__(self):
        self.since = float("-inf")
        self.lines = 0
        self.unlogged = 0

    def warn(self, text):
        now = time.monotonic()
        if now - self.since >= 1.0:
            self.flush()
            self.since, self.lines = now, 0
        if self.lines < WARNINGS_PER_SECOND:
            self.lines += 1
            logger.warning("%s", text)
            return
        self.unlogged += 1
        if self.unlogged == 1:
            try:
                asyncio.get_running_loop().call_later(self.since + 1.0 - now, self.flush)
            except RuntimeError:  # no loop: the next refusal counts them
                pass

    def flush(self):
        if self.unlogged:
            logger.warning("Refused %d more connections in %.1f s, not logged one by one (at most %d a second)",
                           self.unlogged, time.monotonic() - self.since, WARNINGS_PER_SECOND)
            self.unlogged = 0


_warnings = _Warnings()
