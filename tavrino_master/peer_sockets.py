"""The two ends of a TCP connection between the master and a client, as the
system of this host sees them: which user and process hold each end, and what
waits in each end's queues. Nothing is found for a client on another host.

The kernel is asked through its socket diagnostics, one exact look-up by the
socket's two ends (some microseconds); where that is not offered (qemu-user
emulation) the tables /proc/net/tcp and tcp6 are read instead, which walks
every socket of the host (some milliseconds).
"""
import ipaddress
import os
import socket
import struct

TABLES = {socket.AF_INET: "/proc/net/tcp", socket.AF_INET6: "/proc/net/tcp6"}
# Where the system's receive-buffer limits are: a TCP connection's grows up to
# tcp_rmem's last value on its own, a socket that sets its own up to twice rmem_max.
TCP_RMEM = "/proc/sys/net/ipv4/tcp_rmem"
RMEM_MAX = "/proc/sys/net/core/rmem_max"
# Linux's own default for tcp_rmem's maximum, taken where it cannot be read.
DEFAULT_RECEIVE_LIMIT = 6 * 1024 * 1024

# The kernel's socket diagnostics: a request for the one TCP socket with the given ends.
_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NLM_F_REQUEST = 1
_NO_COOKIE = 0xFFFFFFFF
_QUEUES_AT = 16 + 4 + 48 + 4  # the answer's queues, uid and inode: after its header, state, ends and timer
_diagnostics = True  # until the kernel (or an emulator) turns the first request down


class End:
    """One end of a connection: bytes its socket has not sent or not seen
    acknowledged (`unsent`), bytes received that its process has not read
    (`unread`), the user it belongs to and its inode (0 once no process holds
    it: what the kernel keeps of a closed socket shows uid 0, whoever made it)."""

    __slots__ = ("unsent", "unread", "uid", "inode")

    def __init__(self, unsent, unread, uid, inode):
        self.unsent, self.unread, self.uid, self.inode = unsent, unread, uid, inode


def _forms(local, remote):
    """The forms the two ends may have in a socket of either family: [(family, (address, port), (address, port))]
    with ipaddress objects; an IPv4 end is IPv4-mapped in an IPv6 socket."""
    addresses = [ipaddress.ip_address(local[0].partition("%")[0]), ipaddress.ip_address(remote[0].partition("%")[0])]
    forms = []
    as_four = [a if a.version == 4 else a.ipv4_mapped for a in addresses]
    if None not in as_four:
        forms.append((socket.AF_INET, (as_four[0], local[1]), (as_four[1], remote[1])))
    as_six = [a if a.version == 6 else ipaddress.IPv6Address(b"\0" * 10 + b"\xff" * 2 + a.packed) for a in addresses]
    forms.append((socket.AF_INET6, (as_six[0], local[1]), (as_six[1], remote[1])))
    return forms


def _diagnosed(family, local, remote):
    """The End of the TCP socket of `family` with these ends, None when there is none."""
    sockid = (struct.pack(">HH", local[1], remote[1]) + local[0].packed.ljust(16, b"\0")
              + remote[0].packed.ljust(16, b"\0") + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE))
    request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF) + sockid
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, _NETLINK_SOCK_DIAG) as diag:
        diag.settimeout(1.0)  # the kernel answers as it takes the request
        diag.send(struct.pack("=IHHII", 16 + len(request), _SOCK_DIAG_BY_FAMILY, _NLM_F_REQUEST, 1, 0) + request)
        answer = diag.recv(4096)
    if len(answer) < _QUEUES_AT + 16 or struct.unpack_from("=H", answer, 4)[0] != _SOCK_DIAG_BY_FAMILY:
        return None  # an error answer: no such socket
    unread, unsent, uid, inode = struct.unpack_from("=IIII", answer, _QUEUES_AT)
    return End(unsent, unread, uid, inode)


def _field(address, port):
    """An end as the tables write it: the address's 32-bit words in the host's
    byte order, each as eight hex digits, then the port."""
    raw = address.packed
    words = struct.unpack(f"={len(raw) // 4}I", raw)
    return "".join(f"{word:08X}" for word in words) + f":{port:04X}"


def _tabled(family, local, remote):
    """The End of the socket with these ends as the table of its family lists it, None when it lists none."""
    wanted = f" {_field(*local)} {_field(*remote)} "
    try:
        with open(TABLES[family], encoding="ascii") as f:
            text = f.read()  # one search over the whole table, in C: only the rows found are split
    except OSError:
        return None
    found = None
    at = text.find(wanted)
    while at >= 0:
        line_end = text.find("\n", at)
        fields = (text[at:] if line_end < 0 else text[at:line_end]).split()
        unsent, unread = fields[3].split(":")
        found = End(int(unsent, 16), int(unread, 16), int(fields[6]), int(fields[8]))
        if found.inode:  # a socket a process holds, not the remains of a closed one
            break
        at = text.find(wanted, at + 1)
    return found


def end(local, remote, diagnostics=None):
    """The End of the socket of this host whose own end is `local` and whose
    other end is `remote` ((host, port) pairs), None when there is none. The
    socket diagnostics are asked unless `diagnostics` is False."""
    global _diagnostics
    ask = _diagnosed if (_diagnostics if diagnostics is None else diagnostics) else _tabled
    found = None
    for family, own, other in _forms(local, remote):
        try:
            found = ask(family, own, other) or found
        except OSError:
            if ask is _tabled or diagnostics:
                raise
            _diagnostics, ask = False, _tabled
            found = ask(family, own, other) or found
        if found and found.inode:
            break
    return found


def ends(local, remote):
    """(this end, the client's end) of the connection from `local` to `remote`,
    as the master's socket names them: each an End, or None where the system
    lists no such end (the client's, for one elsewhere)."""
    return end(local, remote), end(remote, local)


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
    client = end(remote, local)
    return client is not None and client.inode != 0 and holds(pid, client.inode)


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
