"""The two ends of a TCP connection between the master and a client, as the
system of this host sees them: which user and process hold each end, and what
waits in each end's queues; and whether an address is one of this host's own.
Nothing is found for a client on another host.

The kernel is asked through its socket diagnostics, one exact look-up by the
socket's two ends (some microseconds); where they fail (qemu-user emulation
offers none; a kernel without their module, or one that refuses the query,
answers with an error or not at all) the tables /proc/net/tcp and tcp6 are
read instead, which walks every socket of the host (some milliseconds).
choose_source() settles, with the master's own listening socket, which of the
two the master uses, and says so in the log.
"""
import errno
import ipaddress
import os
import socket
import struct
import threading

from tavrino_master.logging_config import get_logger

logger = get_logger(__name__)

TABLES = {socket.AF_INET: "/proc/net/tcp", socket.AF_INET6: "/proc/net/tcp6"}
# Where the system's receive-buffer limits are: a TCP connection's grows up to
# tcp_rmem's last value on its own, a socket that sets its own up to twice rmem_max.
TCP_RMEM = "/proc/sys/net/ipv4/tcp_rmem"
RMEM_MAX = "/proc/sys/net/core/rmem_max"
# Linux's own default for tcp_rmem's maximum, taken where it cannot be read.
DEFAULT_RECEIVE_LIMIT = 6 * 1024 * 1024
# The errors that say the process or the system is short of descriptors or memory for now.
SHORTAGE = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM})

_NLMSG_ERROR = 2
_NLM_F_REQUEST = 1
# The kernel's socket diagnostics: a request for the one TCP socket with the given ends.
_NETLINK_SOCK_DIAG = 4
_SOCK_DIAG_BY_FAMILY = 20
_NO_COOKIE = 0xFFFFFFFF
_QUEUES_AT = 16 + 4 + 48 + 4  # the answer's queues, uid and inode: after its header, state, ends and timer
# The kernel's routing table: the route it would take to an address, whose type says whether the address is its own.
_RTM_NEWROUTE, _RTM_GETROUTE = 24, 26
_RTA_DST = 1
_RTN_LOCAL = 2
_ROUTE_TYPE_AT = 16 + 7  # the answer's route type: after its header and the route's first seven bytes
# Where a TCP socket's state is, in what getsockopt(TCP_INFO) gives; the states in which its peer has
# reset the connection or ended its side.
_TCP_CLOSE, _TCP_CLOSE_WAIT = 7, 8

DIAGNOSTICS_SOURCE = "the kernel's socket diagnostics"
TABLES_SOURCE = "the socket tables /proc/net/tcp and tcp6"
_source = None  # which of the two the master uses, once settled; the diagnostics are tried until then


class Unanswered(Exception):
    """The socket diagnostics failed: the text says how. `lasting` when asking again would fail as well."""

    def __init__(self, how, lasting=False):
        super().__init__(how)
        self.lasting = lasting


class _Netlink:
    """A netlink socket of one protocol, kept for the process: asking takes no new descriptor, even when the
    process has none left. The kernel answers as it takes a request, so the answer is read without waiting."""

    def __init__(self, protocol):
        self.protocol = protocol
        self.sock = None
        self.pid = None
        self.seq = 0
        self.lock = threading.Lock()

    def ask(self, kind, payload):
        """(type, whole message) of the answer to one request; None when none came. OSError when the socket
        cannot be had or used."""
        with self.lock:
            if self.pid != os.getpid():  # a forked child asks on a socket of its own
                self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, self.protocol)
                self.pid = os.getpid()
            self.seq = self.seq % 0xFFFFFFFF + 1
            self.sock.send(struct.pack("=IHHII", 16 + len(payload), kind, _NLM_F_REQUEST, self.seq, 0) + payload)
            while True:
                try:
                    answer = self.sock.recv(8192, socket.MSG_DONTWAIT)
                except BlockingIOError:
                    return None
                if len(answer) >= 16 and struct.unpack_from("=I", answer, 8)[0] == self.seq:  # not a late one
                    return struct.unpack_from("=H", answer, 4)[0], answer


class _Table:
    """A socket table, kept open for the process and read again from its start: reading takes no new descriptor,
    even when the process has none left."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.pid = None
        self.lock = threading.Lock()

    def read(self):
        with self.lock:
            try:
                if self.pid != os.getpid():  # a forked child reads from an offset of its own
                    self.file = open(self.path, "rb")
                    self.pid = os.getpid()
                self.file.seek(0)
                return self.file.read().decode("ascii")
            except OSError:
                self.pid = None  # opened anew next time
                raise


_diagnostics = _Netlink(_NETLINK_SOCK_DIAG)
_routes = _Netlink(socket.NETLINK_ROUTE)
_tables = {family: _Table(path) for family, path in TABLES.items()}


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
    """The End of the TCP socket of `family` with these ends, None when there is none; Unanswered when the
    diagnostics fail."""
    sockid = (struct.pack(">HH", local[1], remote[1]) + local[0].packed.ljust(16, b"\0")
              + remote[0].packed.ljust(16, b"\0") + struct.pack("=III", 0, _NO_COOKIE, _NO_COOKIE))
    try:
        answer = _diagnostics.ask(_SOCK_DIAG_BY_FAMILY, struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0,
                                                                    0xFFFFFFFF) + sockid)
    except OSError as e:
        raise Unanswered(f"cannot be asked ({e.strerror or e})", e.errno not in SHORTAGE) from None
    if answer is None:
        raise Unanswered("gave no answer")
    kind, message = answer
    if kind == _NLMSG_ERROR and len(message) >= 20:
        error = -struct.unpack_from("=i", message, 16)[0]
        if error == errno.ENOENT:
            return None  # no such socket
        raise Unanswered(f"answered with an error ({os.strerror(error)})")
    if kind != _SOCK_DIAG_BY_FAMILY or len(message) < _QUEUES_AT + 16:
        raise Unanswered(f"gave an answer of type {kind} and {len(message)} bytes")
    unread, unsent, uid, inode = struct.unpack_from("=IIII", message, _QUEUES_AT)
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
        text = _tables[family].read()  # one search over the whole table, in C: only the rows found are split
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


def _each_form(ask, local, remote):
    found = None
    for family, own, other in _forms(local, remote):
        found = ask(family, own, other) or found
        if found and found.inode:
            break
    return found


def _settle(source, why=None):
    global _source
    if _source == source:
        return
    _source = source
    if source == DIAGNOSTICS_SOURCE:
        logger.info("The owners of peers' sockets are found through %s", source)
    else:
        logger.info("The owners of peers' sockets are found in %s: %s %s", source, DIAGNOSTICS_SOURCE, why)


def end(local, remote, diagnostics=None):
    """The End of the socket of this host whose own end is `local` and whose
    other end is `remote` ((host, port) pairs), None when there is none. The
    socket diagnostics are asked unless `diagnostics` is False or the master
    settled on the tables; their failure is answered from the tables (with
    `diagnostics` True it is raised, as an OSError)."""
    if diagnostics is False or (diagnostics is None and _source == TABLES_SOURCE):
        return _each_form(_tabled, local, remote)
    try:
        return _each_form(_diagnosed, local, remote)
    except Unanswered as e:
        if diagnostics:
            raise OSError(str(e)) from None
        if e.lasting:
            _settle(TABLES_SOURCE, e)
        return _each_form(_tabled, local, remote)


def peer_end(sock):
    """The other end of the connection of the accepted socket `sock`, for the check of its owner. Every failure of
    the diagnostics is answered from the tables, a socket they do not list too; a peer that has reset the
    connection or closed its end shows as an End that no process holds (inode 0), listed or not. None when no
    socket of this host is that end and its peer is still there (one of another host, or whose owner cannot
    be found). OSError when the connection no longer has a peer."""
    peer, own = sock.getpeername(), sock.getsockname()
    found = end(peer, own)
    if found is None:
        if peer_closed(sock):
            return End(0, 0, 0, 0)
        if _source != TABLES_SOURCE:
            found = _each_form(_tabled, peer, own)
            if found is not None:
                _settle(TABLES_SOURCE, "list no socket that the tables list")
    return found


def peer_closed(sock):
    """Whether the peer of the connection of `sock` has reset it or ended its side (False where this is unknown)."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 4)
    except OSError:
        return False
    return bool(info) and info[0] in (_TCP_CLOSE, _TCP_CLOSE_WAIT)


def own_address(host):
    """Whether `host` is an address of this host: a loopback one, or one to which the kernel routes locally."""
    address = ipaddress.ip_address(host.partition("%")[0])
    address = getattr(address, "ipv4_mapped", None) or address
    if address.is_loopback:
        return True
    family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
    raw = address.packed
    try:
        answer = _routes.ask(_RTM_GETROUTE, struct.pack("=BBBBBBBBI", family, 8 * len(raw), 0, 0, 0, 0, 0, 0, 0)
                             + struct.pack("=HH", 4 + len(raw), _RTA_DST) + raw)
    except OSError:
        answer = None
    if answer is not None and answer[0] == _RTM_NEWROUTE and len(answer[1]) > _ROUTE_TYPE_AT:
        return answer[1][_ROUTE_TYPE_AT] == _RTN_LOCAL
    # No route given: the kernel lets a socket be bound only to an address of its own.
    try:
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.bind((str(address), 0))
        return True
    except OSError as e:
        return e.errno != errno.EADDRNOTAVAIL


def choose_source(listening):
    """Settles which source names the owners of peers' sockets: the diagnostics when they list the master's own
    listening socket, else the tables. Logged once; a warning when neither lists it."""
    own = listening.getsockname()[:2]
    nowhere = ("::" if listening.family == socket.AF_INET6 else "0.0.0.0", 0)
    try:
        if _each_form(_diagnosed, own, nowhere) is not None:
            _settle(DIAGNOSTICS_SOURCE)
            return
        why = "list not even the master's own socket"
    except Unanswered as e:
        why = e
    if _each_form(_tabled, own, nowhere) is not None:
        _settle(TABLES_SOURCE, why)
    else:
        logger.warning("Neither %s nor %s list the master's own socket: peers on this machine may be refused, "
                       "since the owner of their socket cannot be found", DIAGNOSTICS_SOURCE, TABLES_SOURCE)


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
