#!/usr/bin/python3
"""Test relay manager: starts asyncssh relays on loopback on request and records what they see.

A relay does what the public relay service does for Tessavo: it admits the user "tcp", grants a
port-0 "tcpip-forward" (listening on 127.0.0.1 only, whatever address was asked for), opens a
"forwarded-tcpip" channel for every TCP connection to that port, and writes the public address
("tcp://HOST:PORT") into the shell session. Switches turn on each way a relay can misbehave.

The manager listens on a loopback control port and prints that port on stdout once it listens.
It takes one JSON object per line and answers with one JSON object per line:

  {"cmd": "start", "options": {...}}            -> {"ok": true, "id": N, "port": P}
  {"cmd": "events", "id": N}                    -> {"ok": true, "events": [...]}
  {"cmd": "wait", "id": N, "event": E, "count": C, "timeoutMs": T}
                                                -> the events once C events named E were seen
  {"cmd": "forwarded-sent", "id": N}            -> {"ok": true, "sent": [...]}: channel data bytes
                                                   put on the wire per forwarded channel, in the
                                                   order the channels opened
  {"cmd": "forwarded-windows", "id": N}         -> {"ok": true, "largest": [...]}: the largest send
                                                   window each forwarded channel had (the window
                                                   the client opened it with, or what a window
                                                   adjust made it), in the order the channels opened
  {"cmd": "release", "id": N, "count": C}       -> lets C more gated pieces of the address be written
  {"cmd": "drop", "id": N}                      -> closes the relay's connections abruptly
  {"cmd": "stop", "id": N}                      -> stops the relay
  {"cmd": "shutdown"}                           -> ends the manager

Relay options (all optional):
  port          fixed TCP port (0: any free port)
  hostKey       "primary" | "secondary" | "other" (files in keys/)
  mode          "ssh" (default) | "silent": accepts TCP and never says anything
  auth          "none" | "password" | "keyboard-interactive" | "publickey": the method that
                succeeds (default "none")
  allow         methods the relay offers (default: the one in auth); the others are refused
  kbdintRounds  prompts per round for keyboard-interactive, e.g. [["Password: ", "Code: "], ["PIN: "]]
  refuseForward, refusePty, refuseShell   booleans
  address       {"host": "localhost", "stream": "stdout"|"stderr", "pieces": 1, "splitAt": [],
                 "pieceDelayMs": 0, "delayMs": 0, "decorate": false, "never": false,
                 "noiseBeforeLast": "", "gated": false}: splitAt cuts the text at those byte
                offsets (instead of into equal pieces); noiseBeforeLast is written on the other
                stream one piece delay before the last piece; gated writes each piece (the noise
                too) only after one more "release" command, so a test decides where the reads
                of the client end ("piece-written" {index, stream, text} after each)
  flood         {"stdout": BYTES, "stderr": BYTES, "chunk": 16384}: instead of the address, the
                shell writes that much on each stream, interleaved, as fast as the client's window
                lets it ("flood-paused" each time it has to wait, "flood-resumed", "flood-done")
  probeForwarded  a channel request name sent with want-reply on every forwarded channel; the
                reply is recorded as "forwarded-request-reply"
  forwardWindow receive window of forwarded channels (asyncssh's default when absent)
  forwardMaxPacket  maximum packet size announced on forwarded channels (asyncssh's default
                when absent); a channel the client refuses is recorded as "forwarded-refused"
  closeAfterMs  closes the connection (SSH disconnect, then TCP FIN) this long after the address
                was written ("closing")
  silentAfterAddress  once the address is written, stops answering and writing on the connection
                without closing it, like a peer behind a NAT mapping that timed out ("silent");
                what the client still sends is read and ignored, and the client's end of the
                connection is recorded ("silent-eof" {ignoredBytes})
  openOnClient  channels the relay asks the client to open once the address is written, each a
                type name or {"type", "host", "port"} ("direct-tcpip" and "x11" name that
                address): "client-open" {type, accepted, [code]} for each, in order
  forwardedAs   {"host", "port"}: the connected address and port that forwarded-tcpip opens
                name, instead of the forward's own (each optional)
  forwardOverrun  bytes of channel data sent on every forwarded channel as soon as it opens,
                ignoring the client's window ("forwarded-overrun-sent" {bytes} once sent, or
                once the channel closed)
  overrunGated  the overrun waits for one "release" first
  windowAbove   bytes: "forwarded-window-above" {index, window} the first time a forwarded
                channel's send window exceeds that (index: the channel's place in open order)
  connectOnGrant  {"data": "..."}: as the port-0 forward is granted, a client of the relay's
                own connects to the new port and writes data at once; the grant is held back
                until the "forwarded-tcpip" open for that connection is sent, so both reach the
                client in one TCP write ("grant-with-open" {bytes}); the early client reads
                until the end of its connection ("early-client-done" {received})

Events, in order, each with "seq" (1, 2, ...) and "event":
  connection-opened; auth {method, user, [keyType, signed]}; kbdint-answers {round, answers};
  auth-success; tcpip-forward {address, port, granted, [assignedPort]};
  cancel-tcpip-forward {address, port}; session-opened; pty-req {term, cols, rows, widthPx,
  heightPx, modes (hex), wantReply, granted}; shell {wantReply, granted}; address-written;
  session-eof; session-close-received (the client's CLOSE arrived); session-closed;
  flood-paused {stdout, stderr, window, wireStdout} (stdout and stderr: written so far; window:
  what the client's window still allows; wireStdout: standard output bytes on the wire);
  flood-resumed; flood-done {stdout, stderr};
  forwarded-opened {port, namedHost, namedPort}; forwarded-refused {code};
  forwarded-request-reply {request, success}; forwarded-paused {window, sent} (the relay's send
  buffer of a forwarded channel is full: window is what the client's window still allows);
  forwarded-resumed;
  piece-written {index, stream, text}; client-open {type, accepted, [code]}; silent-eof;
  forwarded-overrun-sent {bytes}; forwarded-window-above {index, window};
  grant-with-open {bytes}; early-client-done {received};
  forwarded-close-received; forwarded-closed; connection-closed; dropped; closing; silent;
  global-request {name, wantReply} (every global request after authentication; the relay
  refuses those it does not know, keep-alives among them).
"""

import asyncio
import json
import os
import sys
import warnings

warnings.filterwarnings("ignore")  # the cryptography module's deprecation notes on import

import asyncssh  # noqa: E402
import asyncssh.channel  # noqa: E402
import asyncssh.connection  # noqa: E402
from asyncssh.constants import MSG_CHANNEL_DATA, MSG_CHANNEL_OPEN  # noqa: E402
from asyncssh.listener import create_tcp_forward_listener  # noqa: E402
from asyncssh.packet import String, UInt32  # noqa: E402

KEYS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys")


class Relay:
    """One relay: its listener, its options and its record of events."""

    def __init__(self, relay_id, options):
        self.id = relay_id
        self.options = options
        self.events = []
        self.changed = asyncio.Condition()
        self.server = None
        self.conns = set()
        self.silent_writers = set()
        self.forwarded_chans = []
        self.port = 0
        self.released = 0

    def record(self, event, **fields):
        entry = {"seq": len(self.events) + 1, "event": event}
        entry.update(fields)
        self.events.append(entry)
        asyncio.get_running_loop().create_task(self._notify())

    async def _notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def gate(self, n):
        """Waits until n releases were given."""
        async with self.changed:
            await self.changed.wait_for(lambda: self.released >= n)

    def opt(self, name, default=None):
        return self.options.get(name, default)

    async def start(self):
        port = int(self.opt("port", 0))
        if self.opt("mode", "ssh") == "silent":
            self.server = await asyncio.start_server(self._silent, "127.0.0.1", port)
        else:
            key = asyncssh.read_private_key(
                os.path.join(KEYS_DIR, self.opt("hostKey", "primary") + "_host_ed25519"))
            # A fixed port must be free again right after an earlier relay on it closed its
            # connections first (asyncssh does not ask for address reuse by itself).
            self.server = await asyncssh.create_server(
                lambda: RelayServer(self), "127.0.0.1", port, server_host_keys=[key],
                keepalive_interval=0, login_timeout=30, reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]
        return self.port

    async def _silent(self, reader, writer):
        self.record("connection-opened")
        self.silent_writers.add(writer)
        try:
            while await reader.read(65536):
                pass
        finally:
            self.silent_writers.discard(writer)
            self.record("connection-closed")
            writer.close()

    def drop(self):
        self.record("dropped")
        for conn in list(self.conns):
            conn.abort()
        for writer in list(self.silent_writers):
            writer.transport.abort()

    async def stop(self):
        self.drop()
        self.server.close()
        if hasattr(self.server, "wait_closed"):
            await self.server.wait_closed()


def owner_relay(conn):
    owner = getattr(conn, "_owner", None)
    return owner.relay if isinstance(owner, RelayServer) else None


class RelayServer(asyncssh.SSHServer):
    """The SSH side of one connection to a relay."""

    def __init__(self, relay):
        self.relay = relay
        self.conn = None
        self.kbdint_round = 0

    # Connection
    def connection_made(self, conn):
        self.conn = conn
        self.relay.conns.add(conn)
        self.relay.record("connection-opened")

    def connection_lost(self, exc):
        self.relay.conns.discard(self.conn)
        self.relay.record("connection-closed")

    # Authentication
    def _accepts(self, method):
        return self.relay.opt("auth", "none") == method

    def _offers(self, method):
        return method in self.relay.opt("allow", [self.relay.opt("auth", "none")])

    def begin_auth(self, username):
        if self._accepts("none"):
            self.relay.record("auth-success")
            return False
        return True

    def public_key_auth_supported(self):
        return self._offers("publickey")

    def validate_public_key(self, username, key):
        ok = self._accepts("publickey") and key.get_algorithm() == "ssh-ed25519"
        if ok:
            self.relay.record("auth-success")
        return ok

    def password_auth_supported(self):
        return self._offers("password")

    def validate_password(self, username, password):
        ok = self._accepts("password") and password == ""
        if ok:
            self.relay.record("auth-success")
        return ok

    def kbdint_auth_supported(self):
        return self._offers("keyboard-interactive")

    def _challenge(self):
        rounds = self.relay.opt("kbdintRounds", [["Password: ", "Code: "], ["PIN: "]])
        prompts = rounds[self.kbdint_round]
        return ("Tessavo test relay", "Answer every prompt", "en-US",
                [(p, i % 2 == 1) for i, p in enumerate(prompts)])

    def get_kbdint_challenge(self, username, lang, submethods):
        self.kbdint_round = 0
        return self._challenge()

    def validate_kbdint_response(self, username, responses):
        rounds = self.relay.opt("kbdintRounds", [["Password: ", "Code: "], ["PIN: "]])
        self.relay.record("kbdint-answers", round=self.kbdint_round, answers=list(responses))
        expected = len(rounds[self.kbdint_round])
        if not self._accepts("keyboard-interactive") or len(responses) != expected or any(responses):
            return False
        self.kbdint_round += 1
        if self.kbdint_round < len(rounds):
            return self._challenge()
        self.relay.record("auth-success")
        return True

    # Forwarding
    def server_requested(self, listen_host, listen_port):
        relay = self.relay
        if relay.opt("refuseForward", False) or listen_port != 0:
            relay.record("tcpip-forward", address=listen_host, port=listen_port, granted=False)
            return False
        return self._listen(listen_host)

    async def _listen(self, listen_host):
        relay, conn = self.relay, self.conn
        listener = None

        async def tunnel(session_factory, orig_host, orig_port):
            window = relay.opt("forwardWindow")
            extra = {"window": int(window)} if window else {}
            max_packet = relay.opt("forwardMaxPacket")
            if max_packet is not None:
                extra["max_pktsize"] = int(max_packet)

            def recording_session():
                session = session_factory()
                lost, made, pause, resume = (session.connection_lost, session.connection_made,
                                             session.pause_writing, session.resume_writing)
                opened = []

                def connection_lost(exc):
                    relay.record("forwarded-closed")
                    lost(exc)

                def connection_made(chan):
                    opened.append(chan)
                    made(chan)

                def pause_writing():
                    if opened:
                        relay.record("forwarded-paused", window=opened[0]._send_window,
                                     sent=getattr(opened[0], "_tessavo_sent", 0))
                    pause()

                def resume_writing():
                    relay.record("forwarded-resumed")
                    resume()

                session.connection_lost = connection_lost
                session.resume_writing = resume_writing
                session.connection_made = connection_made
                session.pause_writing = pause_writing
                return session

            named = relay.opt("forwardedAs", {})
            named_host = named.get("host", listen_host)
            named_port = int(named.get("port", listener.get_port()))
            try:
                chan, session = await conn.create_connection(
                    recording_session, named_host, named_port, orig_host, orig_port, **extra)
            except asyncssh.ChannelOpenError as exc:
                relay.record("forwarded-refused", code=exc.code)
                raise
            chan._tessavo_index = len(relay.forwarded_chans)
            # No window adjust can have come yet: what was sent and what is left is the window
            # the client opened the channel with.
            chan._tessavo_largest = chan._send_window + getattr(chan, "_tessavo_sent", 0)
            relay.forwarded_chans.append(chan)
            relay.record("forwarded-opened", port=listener.get_port(), namedHost=named_host,
                         namedPort=named_port)
            overrun = relay.opt("forwardOverrun")
            if overrun:
                asyncio.get_running_loop().create_task(self._overrun(chan, int(overrun)))
            probe = relay.opt("probeForwarded")
            if probe:
                asyncio.get_running_loop().create_task(self._probe(chan, probe))
            return chan, session

        # Public ports of the test relay stay on loopback, whatever address the client asks for.
        listener = await create_tcp_forward_listener(
            conn, asyncio.get_running_loop(), tunnel, "127.0.0.1", 0)
        relay.record("tcpip-forward", address=listen_host, port=0, granted=True,
                     assignedPort=listener.get_port())
        early = relay.opt("connectOnGrant")
        if early is not None:
            # asyncssh answers as soon as this returns, with no wait in between: holding the
            # connection's writes from here keeps the answer back for the early client's open.
            self._hold_writes_until_open()
            asyncio.get_running_loop().create_task(
                self._early_client(listener.get_port(), early.get("data", "")))
        return listener

    def _hold_writes_until_open(self):
        """Holds the connection's writes until a channel open is sent; then one write of all."""
        relay, conn = self.relay, self.conn
        held = []
        orig_send_packet = conn.send_packet

        def release():
            if "_send" not in vars(conn):
                return
            del conn._send
            del conn.send_packet
            data = b"".join(held)
            relay.record("grant-with-open", bytes=len(data))
            conn._send(data)

        def send_packet(pkttype, *args, **kwargs):
            result = orig_send_packet(pkttype, *args, **kwargs)
            if pkttype == MSG_CHANNEL_OPEN:
                release()
            return result

        conn._send = held.append
        conn.send_packet = send_packet
        # Never held for good, should the early client not get through.
        asyncio.get_running_loop().call_later(5, release)

    async def _early_client(self, port, data):
        received = b""
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(data.encode())
            while chunk := await reader.read(65536):
                received += chunk
            writer.close()
        except OSError:
            pass
        self.relay.record("early-client-done", received=received.decode("utf-8", "replace"))

    async def _overrun(self, chan, total):
        """Sends total bytes of channel data at once, whatever window the client gave."""
        if self.relay.opt("overrunGated", False):
            await self.relay.gate(1)
        piece = b"o" * 16384
        sent = 0
        while sent < total and chan._send_chan is not None and not chan.is_closing():
            chan.send_packet(MSG_CHANNEL_DATA, String(piece))
            sent += len(piece)
            await asyncio.sleep(0)
        self.relay.record("forwarded-overrun-sent", bytes=sent)

    async def _probe(self, chan, request):
        success = await chan._make_request(request.encode())
        self.relay.record("forwarded-request-reply", request=request, success=bool(success))

    # Sessions
    def session_requested(self):
        return RelaySession(self.relay, self)


class RelaySession(asyncssh.SSHServerSession):
    def __init__(self, relay, server):
        self.relay = relay
        self.server = server
        self.chan = None
        self.writable = asyncio.Event()
        self.writable.set()
        self.flooding = False
        self.sent = [0, 0]

    def connection_made(self, chan):
        self.chan = chan
        self.relay.record("session-opened")

    def connection_lost(self, exc):
        self.relay.record("session-closed")

    def pty_requested(self, term_type, term_size, term_modes):
        return not self.relay.opt("refusePty", False)

    def shell_requested(self):
        return not self.relay.opt("refuseShell", False)

    def eof_received(self):
        self.relay.record("session-eof")
        return True  # keep writing after the client's end of input

    def session_started(self):
        if self.relay.opt("flood"):
            asyncio.get_running_loop().create_task(self._flood(self.relay.opt("flood")))
        else:
            asyncio.get_running_loop().create_task(self._write_address())

    # Flow control towards the client: asyncssh asks us to pause when its send buffer is full.
    def pause_writing(self):
        self.writable.clear()
        if self.flooding:
            self.relay.record("flood-paused", stdout=self.sent[0], stderr=self.sent[1],
                              window=self.chan._send_window,
                              wireStdout=getattr(self.chan, "_tessavo_sent", 0))

    def resume_writing(self):
        self.writable.set()
        if self.flooding:
            self.relay.record("flood-resumed")

    async def _flood(self, conf):
        """Writes conf["stdout"] and conf["stderr"] bytes, interleaved, as fast as allowed."""
        self.flooding = True
        chunk = "f" * int(conf.get("chunk", 16384))
        want = [int(conf.get("stdout", 0)), int(conf.get("stderr", 0))]
        writers = [self.chan.write, self.chan.write_stderr]
        while self.sent[0] < want[0] or self.sent[1] < want[1]:
            await self.writable.wait()
            if self.chan.is_closing():
                return
            for i in (0, 1):
                n = min(len(chunk), want[i] - self.sent[i])
                if n > 0:
                    writers[i](chunk[:n])
                    self.sent[i] += n
        self.relay.record("flood-done", stdout=self.sent[0], stderr=self.sent[1])

    async def _write_address(self):
        conf = self.relay.opt("address", {})
        if conf.get("never"):
            return
        await asyncio.sleep(conf.get("delayMs", 0) / 1000)
        ports = [lis.get_port() for lis in self.server.conn._local_listeners.values()]
        host = conf.get("host", "localhost")
        text = "tcp://%s:%d" % (host, ports[0] if ports else 0)
        if conf.get("decorate"):
            text = ("\x1b[2J\x1b[HWelcome to the test relay\r\n"
                    "ssh://decoy.example:22 tcp:/broken:22 tcp://short:1 udp://x:99\r\n"
                    "Your address: \x1b[1;32m" + text + "\x1b[0m\r\n"
                    "tcp://later.decoy:4444\r\n")
        else:
            text += "\r\n"
        cuts = conf.get("splitAt")
        if not cuts:
            pieces = max(1, int(conf.get("pieces", 1)))
            size = -(-len(text) // pieces)
            cuts = range(size, len(text), size)
        bounds = [0] + [int(c) for c in cuts if 0 < int(c) < len(text)] + [len(text)]
        parts = [text[a:b] for a, b in zip(bounds, bounds[1:])]
        on_stderr = conf.get("stream") == "stderr"
        write = self.chan.write_stderr if on_stderr else self.chan.write
        other = self.chan.write if on_stderr else self.chan.write_stderr
        gated = conf.get("gated", False)
        written = 0

        async def put(writer, part, stderr):
            nonlocal written
            if gated:
                await self.relay.gate(written + 1)
            if self.chan.is_closing():
                return False
            writer(part)
            written += 1
            self.relay.record("piece-written", index=written, text=part,
                              stream="stderr" if stderr else "stdout")
            return True

        for i, part in enumerate(parts):
            if i:
                await asyncio.sleep(conf.get("pieceDelayMs", 0) / 1000)
            if i and i == len(parts) - 1 and conf.get("noiseBeforeLast"):
                if not await put(other, conf["noiseBeforeLast"], not on_stderr):
                    return
                await asyncio.sleep(conf.get("pieceDelayMs", 0) / 1000)
            if not await put(write, part, on_stderr):
                return
        self.relay.record("address-written", text=text)
        conn = self.server.conn
        for item in self.relay.opt("openOnClient", []):
            await self._open_on_client(item if isinstance(item, dict) else {"type": item})
        if self.relay.opt("silentAfterAddress", False):
            # What arrives is read and dropped, so nothing is answered; the socket stays open
            # until the client ends it.
            relay, ignored = self.relay, [0]

            def drop_data(data):
                ignored[0] += len(data)

            def eof_received():
                relay.record("silent-eof", ignoredBytes=ignored[0])
                return False

            conn.data_received = drop_data
            conn.eof_received = eof_received
            self.relay.record("silent")
        close_ms = self.relay.opt("closeAfterMs")
        if close_ms is not None:
            await asyncio.sleep(close_ms / 1000)
            self.relay.record("closing")
            conn.close()


    async def _open_on_client(self, item):
        """Asks the client to open a channel of the item's type; records the answer."""
        kind = item["type"]
        args = []
        if kind == "direct-tcpip":
            args = [String(item.get("host", "127.0.0.1")), UInt32(int(item.get("port", 22))),
                    String("127.0.0.1"), UInt32(40000)]
        elif kind == "x11":
            args = [String(item.get("host", "127.0.0.1")), UInt32(int(item.get("port", 6000)))]
        elif kind == "forwarded-streamlocal@openssh.com":
            args = [String(item.get("path", "/tmp/tessavo-test")), String("")]
        chan = self.server.conn.create_tcp_channel()
        try:
            await chan._open_forward(asyncssh.SSHTCPSession, kind.encode(), *args)
        except asyncssh.ChannelOpenError as exc:
            self.relay.record("client-open", type=kind, accepted=False, code=exc.code)
            return
        self.relay.record("client-open", type=kind, accepted=True)
        chan.close()


def install_recorders():
    """Wraps a few asyncssh internals to record what arrives on the wire, exactly."""
    conn_cls = asyncssh.connection.SSHServerConnection
    orig_userauth = conn_cls._process_userauth_request

    def userauth(self, pkttype, pktid, packet):
        relay = owner_relay(self)
        if relay is not None and not self._auth_complete:
            start = packet._idx
            user = packet.get_string().decode("utf-8", "replace")
            packet.get_string()  # service
            method = packet.get_string().decode("ascii", "replace")
            fields = {"method": method, "user": user}
            if method == "publickey":
                fields["signed"] = packet.get_boolean()
                fields["keyType"] = packet.get_string().decode("ascii", "replace")
            packet._idx = start
            relay.record("auth", **fields)
        return orig_userauth(self, pkttype, pktid, packet)

    # Packets are dispatched through a table of the functions themselves, so both change.
    conn_cls._process_userauth_request = userauth
    base_cls = asyncssh.connection.SSHConnection
    for pkttype, handler in list(base_cls._packet_handlers.items()):
        if handler is orig_userauth:
            base_cls._packet_handlers[pkttype] = userauth

    base_cls = asyncssh.connection.SSHConnection
    orig_global = base_cls._process_global_request

    def global_request(self, pkttype, pktid, packet):
        relay = owner_relay(self)
        if relay is not None:
            start = packet._idx
            name = packet.get_string().decode("ascii", "replace")
            want_reply = packet.get_boolean()
            packet._idx = start
            relay.record("global-request", name=name, wantReply=want_reply)
        return orig_global(self, pkttype, pktid, packet)

    base_cls._process_global_request = global_request
    for pkttype, handler in list(base_cls._packet_handlers.items()):
        if handler is orig_global:
            base_cls._packet_handlers[pkttype] = global_request

    orig_cancel = conn_cls._process_cancel_tcpip_forward_global_request

    def cancel(self, packet):
        relay = owner_relay(self)
        if relay is not None:
            start = packet._idx
            address = packet.get_string().decode("utf-8", "replace")
            port = packet.get_uint32()
            packet._idx = start
            relay.record("cancel-tcpip-forward", address=address, port=port)
        return orig_cancel(self, packet)

    conn_cls._process_cancel_tcpip_forward_global_request = cancel

    chan_cls = asyncssh.channel.SSHChannel
    orig_request = chan_cls._process_request
    orig_response = chan_cls._report_response

    def request(self, pkttype, pktid, packet):
        relay = owner_relay(self._conn)
        if relay is not None:
            start = packet._idx
            name = packet.get_string().decode("ascii", "replace")
            want_reply = packet.get_boolean()
            if name == "pty-req":
                term = packet.get_string().decode("ascii", "replace")
                cols, rows = packet.get_uint32(), packet.get_uint32()
                width, height = packet.get_uint32(), packet.get_uint32()
                modes = packet.get_string()
                self._tessavo_pending = ("pty-req", dict(
                    term=term, cols=cols, rows=rows, widthPx=width, heightPx=height,
                    modes=modes.hex(), wantReply=want_reply))
            elif name == "shell":
                self._tessavo_pending = ("shell", dict(wantReply=want_reply))
            packet._idx = start
        return orig_request(self, pkttype, pktid, packet)

    def response(self, result):
        pending = getattr(self, "_tessavo_pending", None)
        relay = owner_relay(self._conn)
        if pending and relay is not None and self._request_queue and \
                self._request_queue[0][0] == pending[0]:
            self._tessavo_pending = None
            relay.record(pending[0], granted=bool(result), **pending[1])
        return orig_response(self, result)

    orig_close = chan_cls._process_close

    def close_received(self, pkttype, pktid, packet):
        relay = owner_relay(self._conn)
        if relay is not None:
            kind = "session" if isinstance(self, asyncssh.channel.SSHServerChannel) else "forwarded"
            relay.record(kind + "-close-received")
        return orig_close(self, pkttype, pktid, packet)

    chan_cls._process_close = close_received
    for pkttype, handler in list(chan_cls._packet_handlers.items()):
        if handler is orig_close:
            chan_cls._packet_handlers[pkttype] = close_received

    orig_send = chan_cls.send_packet

    def send_packet(self, pkttype, *args):
        if pkttype == MSG_CHANNEL_DATA and self._send_chan is not None:
            self._tessavo_sent = getattr(self, "_tessavo_sent", 0) + len(args[0]) - 4
        return orig_send(self, pkttype, *args)

    chan_cls.send_packet = send_packet

    orig_adjust = chan_cls._process_window_adjust

    def window_adjust(self, pkttype, pktid, packet):
        relay = owner_relay(self._conn)
        if relay is not None and hasattr(self, "_tessavo_index"):
            start = packet._idx
            window = self._send_window + packet.get_uint32()
            packet._idx = start
            above = relay.opt("windowAbove")
            if above is not None and self._tessavo_largest <= int(above) < window:
                relay.record("forwarded-window-above", index=self._tessavo_index, window=window)
            self._tessavo_largest = max(self._tessavo_largest, window)
        return orig_adjust(self, pkttype, pktid, packet)

    chan_cls._process_window_adjust = window_adjust
    for pkttype, handler in list(chan_cls._packet_handlers.items()):
        if handler is orig_adjust:
            chan_cls._packet_handlers[pkttype] = window_adjust

    chan_cls._process_request = request
    for pkttype, handler in list(chan_cls._packet_handlers.items()):
        if handler is orig_request:
            chan_cls._packet_handlers[pkttype] = request
    chan_cls._report_response = response


class Manager:
    def __init__(self):
        self.relays = {}
        self.next_id = 1
        self.done = asyncio.Event()

    async def handle(self, reader, writer):
        try:
            while line := await reader.readline():
                try:
                    reply = await self.command(json.loads(line))
                except Exception as exc:  # the answer carries every failure to the test
                    reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                writer.write((json.dumps(reply) + "\n").encode())
                await writer.drain()
        finally:
            writer.close()

    async def command(self, req):
        cmd = req.get("cmd")
        if cmd == "start":
            relay = Relay(self.next_id, req.get("options", {}))
            self.next_id += 1
            port = await relay.start()
            self.relays[relay.id] = relay
            return {"ok": True, "id": relay.id, "port": port}
        if cmd == "shutdown":
            self.done.set()
            return {"ok": True}
        relay = self.relays.get(req.get("id"))
        if relay is None:
            return {"ok": False, "error": "no relay %r" % req.get("id")}
        if cmd == "events":
            return {"ok": True, "events": relay.events}
        if cmd == "wait":
            name, count = req["event"], int(req.get("count", 1))

            def seen():
                return sum(1 for e in relay.events if e["event"] == name) >= count

            try:
                async with relay.changed:
                    await asyncio.wait_for(relay.changed.wait_for(seen),
                                           req.get("timeoutMs", 10000) / 1000)
            except asyncio.TimeoutError:
                return {"ok": False, "error": "timed out waiting for %s" % name,
                        "events": relay.events}
            return {"ok": True, "events": relay.events}
        if cmd == "forwarded-sent":
            return {"ok": True,
                    "sent": [getattr(c, "_tessavo_sent", 0) for c in relay.forwarded_chans]}
        if cmd == "forwarded-windows":
            return {"ok": True,
                    "largest": [c._tessavo_largest for c in relay.forwarded_chans]}
        if cmd == "release":
            relay.released += int(req.get("count", 1))
            await relay._notify()
            return {"ok": True}
        if cmd == "drop":
            relay.drop()
            return {"ok": True}
        if cmd == "stop":
            await relay.stop()
            del self.relays[relay.id]
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}


async def main():
    install_recorders()
    manager = Manager()
    watch_stdin = "--watch-stdin" in sys.argv[1:]
    args = [a for a in sys.argv[1:] if a != "--watch-stdin"]
    server = await asyncio.start_server(manager.handle, "127.0.0.1", int(args[0]) if args else 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    # Ends when asked to, or (with --watch-stdin) when whoever started it closes our input.
    waits = [asyncio.ensure_future(manager.done.wait())]
    if watch_stdin:
        waits.append(asyncio.get_running_loop().run_in_executor(None, sys.stdin.read))
    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
    server.close()
    for relay in list(manager.relays.values()):
        await relay.stop()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
