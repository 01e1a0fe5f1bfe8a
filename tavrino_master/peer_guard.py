"""Keeps the other users of this machine from the master.

The master runs workbook code as the user who started it, and a loopback port
is open to every account on the machine. So a connection from this machine is
served only when the socket at its other end belongs to the master's user, as
the kernel names its owner: asked by the socket's two ends through the
kernel's socket diagnostics (one exact look-up, some microseconds) or, where
that is not offered (qemu-user emulation), found in the tables
/proc/net/tcp and /proc/net/tcp6 (a walk of every socket, some milliseconds).
The owner is looked up once per connection, when it is made. A peer on this
machine whose owner cannot be found is refused; a peer on another machine,
which only a --host other than loopback lets in, is served as before.
"""
import ipaddress
import os
import socket
import struct
import sys
import weakref

from tavrino_master.logging_config import get_logger

logger = get_logger(__name__)

SOCKET_TABLES = ("/proc/net/tcp", "/proc/net/tcp6")

# Per connection: the reason it is refused, or None. The HTTP protocol looks the
# peer up as the connection is made; a WebSocket that the connection turns into
# is the same connection.
_verdicts = weakref.WeakKeyDictionary()


def _field(address, port):
    """How a table of the kernel prints the end (address, port) of a socket: each 32-bit word of the address
    in the machine's byte order, in hex, then the port."""
    raw = address.packed
    words = "".join("%08X" % int.from_bytes(raw[i:i + 4], sys.byteorder) for i in range(0, len(raw), 4))
    return f"{words}:{port:04X}"


# The kernel's socket diagnostics: a request for the one TCP socket with the given ends.
_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NO_COOKIE = 0xFFFFFFFF
_UID_AT = 16 + 4 + 48 + 12  # the answer's uid and inode: after its header, state, ends, timer and queues
_diagnostics = True  # until the kernel (or an emulator) turns the first request down


def _ends(local, remote):
    """The forms the two ends may have in a socket of either family: [(family, local, remote)]."""
    forms = []
    addresses = [ipaddress.ip_address(local[0]), ipaddress.ip_address(remote[0])]
    as_four = [a if a.version == 4 else a.ipv4_mapped for a in addresses]
    if None not in as_four:
        forms.append((socket.AF_INET, (as_four[0], local[1]), (as_four[1], remote[1])))
    as_six = [a if a.version == 6 else ipaddress.IPv6Address(b"\0" * 10 + b"\xff" * 2 + a.packed) for a in addresses]
    forms.append((socket.AF_INET6, (as_six[0], local[1]), (as_six[1], remote[1])))
    return forms


def _diagnosed(family, local, remote):
    """(uid, inode) of the TCP socket of `family` with these ends, None when there is none."""
    sockid = (struct.pack(">HH", local[1], remote[1]) + local[0].packed.ljust(16, b"\0")
              + remote[0].packed.ljust(16, b"\0") + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE))
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as diag:
        diag.settimeout(1.0)  # the kernel answers as it takes the request
        diag.send(struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0) + request)
        answer = diag.recv(4096)
    if len(answer) < _UID_AT + 8 or struct.unpack_from("=H", answer, 4)[0] != _SOCK_DIAG_BY_FAMILY:
        return None  # an error answer: no such socket
    return struct.unpack_from("=II", answer, _UID_AT)


def _tabled(family, local, remote):
    """(uid, inode) of the socket with these ends as the table of its family prints it, None when none."""
    table = SOCKET_TABLES[family == socket.AF_INET6]
    wanted = f" {_field(*local)} {_field(*remote)} "
    try:
        with open(table) as rows:
            text = rows.read()  # one search over the whole table, in C: only the rows found are split
    except OSError:
        return None
    at, found = text.find(wanted), None
    while at >= 0:
        end = text.find("\n", at)
        fields = (text[at:] if end < 0 else text[at:end]).split()
        if len(fields) >= 9:
            found = (int(fields[6]), int(fields[8]))
            if found[1]:
                break
        at = text.find(wanted, at + 1)
    return found


def socket_owner(local, remote, diagnostics=None):
    """The uid owning the socket of this machine whose own end is `local` and whose
    other end is `remote` (both (address, port)); None when no process holds one.
    A socket its process has closed has no inode, and the remains the kernel keeps
    of it show uid 0 whoever made it: they name no owner."""
    global _diagnostics
    ask = _diagnosed if (_diagnostics if diagnostics is None else diagnostics) else _tabled
    for family, own, other in _ends(local, remote):
        try:
            found = ask(family, own, other)
        except OSError:
            if ask is _tabled or diagnostics:
                raise
            _diagnostics, ask = False, _tabled
            found = ask(family, own, other)
        if found and found[1]:
            return found[0]
    return None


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
