#!/usr/bin/python3
"""A real SMTP server for the tests (aiosmtpd), on a loopback port of its own.

    smtp_test_server.py OUTDIR [--auth USER:PASSWORD]

Prints "port N" once it listens, then keeps every accepted message N (1, 2 ...) as
OUTDIR/N.eml (the message as received) and OUTDIR/N.env (the envelope: "from ADDR", one
"to ADDR" line per recipient, "auth 0" or "auth 1"), the .env written last and by rename, so a
reader that sees it finds both complete. With --auth, AUTH PLAIN/LOGIN is offered without TLS and a
session must log on with that user and password before MAIL. Recipients whose address
starts with "reject" are refused with 550. Ends on SIGTERM, SIGINT or when its standard
input closes (so it never outlives the test that started it).
"""
import asyncio
import os
import logging
import signal
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Keeper:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 Recipient refused"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, "%d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        lines = ["from " + envelope.mail_from]
        lines += ["to " + r for r in envelope.rcpt_tos]
        lines.append("auth %d" % bool(session.authenticated))
        with open(base + ".env.tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".env.tmp", base + ".env")
        return "250 Message accepted"


def main():
    warnings.simplefilter("ignore")  # AUTH without TLS is what the tests want
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    outdir = sys.argv[1]
    auth = None
    if len(sys.argv) > 3 and sys.argv[2] == "--auth":
        user, _, password = sys.argv[3].partition(":")
        auth = (user.encode(), password.encode())

    def authenticator(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and (data.login, data.password) == auth
        return AuthResult(success=ok, handled=False)

    loop = asyncio.new_event_loop()
    keeper = Keeper(outdir)
    kwargs = {"decode_data": False, "hostname": "smtp.test.invalid"}
    if auth:
        kwargs.update(auth_required=True, auth_require_tls=False, authenticator=authenticator)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(keeper, **kwargs), "127.0.0.1", 0))
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)

    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    loop.add_reader(sys.stdin.fileno(),
                    lambda: os.read(sys.stdin.fileno(), 4096) or stop.done() or stop.set_result(None))
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())


if __name__ == "__main__":
    main()
