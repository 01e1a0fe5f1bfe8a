"""Keeps the other users of this machine from the master.

The master runs workbook code as the user who started it, and a loopback port
is open to every account on the machine. So a connection from this machine is
served only when the socket at its other end belongs to the master's user, as
the kernel names its owner (peer_sockets). The owner is looked up once per
connection, when it is made. A peer on this machine whose owner cannot be
found is refused; a peer on another machine, which only a --host other than
loopback lets in, is served as before.
"""
import ipaddress
import os
import socket
import weakref

from tavrino_master import peer_sockets
from tavrino_master.logging_config import get_logger

logger = get_logger(__name__)

# Per connection: the reason it is refused, or None. The HTTP protocol looks the
# peer up as the connection is made; a WebSocket that the connection turns into
# is the same connection.
_verdicts = weakref.WeakKeyDictionary()


def socket_owner(local, remote, diagnostics=None):
    """The uid owning the socket of this machine whose own end is `local` and whose
    other end is `remote` (both (address, port)); None when no process holds one."""
    found = peer_sockets.end(local, remote, diagnostics)
    return found.uid if found is not None and found.inode else None


def _loopback(host):
    address = ipaddress.ip_address(host)
    return (getattr(address, "ipv4_mapped", None) or address).is_loopback


def _shown(address):
    host, port = address[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def refusal(transport):
    """Why the connection of `transport` is refused (logged once, as a warning),
    or None when it is served."""
    if transport in _verdicts:
        return _verdicts[transport]
    peer, own = transport.get_extra_info("peername"), transport.get_extra_info("sockname")
    sock = transport.get_extra_info("socket")
    why = None
    if sock is not None and sock.family in (socket.AF_INET, socket.AF_INET6) and peer and own:
        host = peer[0].partition("%")[0]
        owner = socket_owner((host, peer[1]), (own[0].partition("%")[0], own[1]))
        if owner is not None and owner != os.geteuid():
            why = f"its process runs as uid {owner}, not as the master's uid {os.geteuid()}"
        elif owner is None and _loopback(host):
            why = "the owner of its socket could not be found"
        if why:
            logger.warning("Refused the connection from %s: %s", _shown(peer), why)
    _verdicts[transport] = why
    return why
