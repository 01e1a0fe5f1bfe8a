"""Keeps the other users of this machine from the master.

The master runs workbook code as the user who started it, and a loopback port
is open to every account on the machine. So a connection from this machine is
served only when the socket at its other end belongs to the master's user, as
the kernel's own table of the machine's sockets names its owner (on Linux
/proc/net/tcp and /proc/net/tcp6, which also hold under qemu-user emulation).
The owner is looked up once per connection, when it is made. A peer on this
machine whose owner cannot be found is refused; a peer on another machine,
which only a --host other than loopback lets in, is served as before.
"""
import ipaddress
import os
import socket
import sys
import weakref

from tavrino_master.logging_config import get_logger

logger = get_logger(__name__)

SOCKET_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")

# Per connection: the reason it is refused, or None. The HTTP protocol looks the
# peer up as the connection is made; a WebSocket that the connection turns into
# is the same connection.
_verdicts = weakref.WeakKeyDictionary()


def _address(field):
    """(ip address, port) of a table's "HEX:HEX" field. The kernel prints each
    32-bit word of an address in the machine's byte order, the port as a number."""
    text, _, port = field.partition(":")
    raw = b"".join(int(text[i:i + 8], 16).to_bytes(4, sys.byteorder) for i in range(0, len(text), 8))
    return _plain(ipaddress.ip_address(raw)), int(port, 16)


def _plain(address):
    """An IPv4-mapped IPv6 address as the IPv4 address it stands for."""
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped or address


def socket_owner(local, remote, tables=SOCKET_TABLES):
    """The uid owning the socket of this machine whose own end is `local` and whose
    other end is `remote` (both (address, port)); None when the tables hold none that
    a process still holds. A socket its process has closed has no inode, and the remains
    the kernel keeps of it show uid 0 whoever made it: they name no owner."""
    wanted = ((_plain(ipaddress.ip_address(local[0])), local[1]),
              (_plain(ipaddress.ip_address(remote[0])), remote[1]))
    for table in tables:
        try:
            with open(table) as rows:
                next(rows, None)  # the heading
                for row in rows:
                    fields = row.split()
                    if len(fields) < 10 or fields[9] == "0":
                        continue
                    if (_address(fields[1]), _address(fields[2])) == wanted:
                        return int(fields[7])
        except (OSError, ValueError):
            continue
    return None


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
        elif owner is None and _plain(ipaddress.ip_address(host)).is_loopback:
            why = "the owner of its socket could not be found"
        if why:
            logger.warning("Refused the connection from %s: %s", _shown(peer), why)
    _verdicts[transport] = why
    return why
