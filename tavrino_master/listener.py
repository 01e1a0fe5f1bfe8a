"""The master's listening sockets.

Each connection is checked as it is accepted, before anything is read from it
(peer_guard): one that is not served is closed there and never reaches the
HTTP server. A process out of file descriptors waits for one with a single
warning, where asyncio would log an error with its traceback at each attempt.
"""
import asyncio
import asyncio.constants
import errno
import resource
import socket
import time

from tavrino_master import peer_guard
from tavrino_master.logging_config import get_logger
from tavrino_master.peer_sockets import SHORTAGE

logger = get_logger(__name__)

# How long asyncio leaves a listening socket that ran out of descriptors before it tries again (its own 1 s):
# once one is freed, the user's clients wait no longer than this.
RETRY_DELAY = 0.1
# asyncio's report of such a shortage, which a Listener has already logged.
SHORTAGE_REPORT = "socket.accept() out of system resource"


class _Shortage:
    """One time of running out of descriptors: a warning as it begins, a line as it ends."""

    began = None

    def begin(self, error):
        if self.began is None:
            self.began = time.monotonic()
            logger.warning("Out of file descriptors (%s; open-files limit %d): new connections wait until one is "
                           "freed", error.strerror, resource.getrlimit(resource.RLIMIT_NOFILE)[0])

    def end(self):
        if self.began is not None:
            logger.info("Accepting connections again after %.1f s out of file descriptors",
                        time.monotonic() - self.began)
            self.began = None


_shortage = _Shortage()


class Listener(socket.socket):
    """A listening socket whose accept() hands on only the connections that are served."""

    _resting = False  # asyncio heard of a shortage in this turn of the loop, and will try again later

    def accept(self):
        if self._resting:  # asyncio's accepting goes on in the turn of its shortage: it ends it now
            raise BlockingIOError(errno.EAGAIN, "waiting for a file descriptor")
        while True:
            try:
                sock, address = super().accept()
            except OSError as e:
                if e.errno in SHORTAGE:
                    _shortage.begin(e)
                    self._resting = True
                    asyncio.get_running_loop().call_soon(self._wake)
                raise  # asyncio stops accepting here and tries again after RETRY_DELAY
            _shortage.end()
            why = peer_guard.refusal(sock)
            if why is None:
                return sock, address
            peer_guard.turn_away(sock, address, why)

    def _wake(self):
        self._resting = False


def quiet_shortage(loop):
    """Lets `loop` report no shortage a Listener has logged, and try again after RETRY_DELAY."""
    asyncio.constants.ACCEPT_RETRY_DELAY = RETRY_DELAY
    previous = loop.get_exception_handler()

    def handler(loop, context):
        error = context.get("exception")
        if context.get("message") == SHORTAGE_REPORT and isinstance(error, OSError) and error.errno in SHORTAGE:
            return
        if previous is None:
            loop.default_exception_handler(context)
        else:
            previous(loop, context)

    loop.set_exception_handler(handler)
