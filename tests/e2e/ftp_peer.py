"""A scripted FTP/FTPS server on 127.0.0.1 for the file manager's tests.

Prints its port on the first line of standard output, then serves until it
is killed. Options shape the server: --user/--password/--root for the one
account, --tls CERT KEY for explicit FTPS, --dos for DOS listing lines,
--no-hidden to refuse LIST "-a", --masquerade ADDR to name another address in
PASV replies, --no-type to refuse TYPE I, --no-pwd to refuse PWD, --refuse-dele SUFFIX
to refuse deleting such files, --ipv6 to listen on ::1, --throttle to move data
at 256 KiB/s in both directions, --no-size to refuse SIZE, --no-mdtm to refuse
MDTM, --no-rename-over to refuse a rename onto an existing file, --lie to
answer SIZE with 3 and MDTM with a text that is no time, --no-mlst to refuse
MLST.
"""
import argparse
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", default="tester")
    p.add_argument("--password", default="secret")
    p.add_argument("--root", required=True)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--dos", action="store_true")
    p.add_argument("--no-hidden", action="store_true")
    p.add_argument("--masquerade")
    p.add_argument("--no-type", action="store_true")
    p.add_argument("--no-pwd", action="store_true")
    p.add_argument("--refuse-dele")
    p.add_argument("--ipv6", action="store_true")
    p.add_argument("--throttle", action="store_true")
    p.add_argument("--no-size", action="store_true")
    p.add_argument("--no-mdtm", action="store_true")
    p.add_argument("--no-rename-over", action="store_true")
    p.add_argument("--lie", action="store_true")
    p.add_argument("--no-mlst", action="store_true")
    a = p.parse_args()

    base = TLS_FTPHandler if a.tls else FTPHandler

    class Handler(base):
        def ftp_LIST(self, path):
            if a.no_hidden and path.startswith("-a"):
                self.respond("501 Invalid option.")
                return
            if path.startswith("-a "):
                path = path[3:]
            return super().ftp_LIST(path)

        def ftp_TYPE(self, line):
            if a.no_type:
                self.respond("504 Type not supported.")
                return
            return super().ftp_TYPE(line)

        def ftp_DELE(self, path):
            if a.refuse_dele and path.endswith(a.refuse_dele):
                self.respond("550 Not allowed.")
                return
            return super().ftp_DELE(path)

        def ftp_SIZE(self, path):
            if a.no_size:
                self.respond("502 Command not implemented.")
                return
            if a.lie:
                self.respond("213 3")
                return
            return super().ftp_SIZE(path)

        def ftp_MDTM(self, path):
            if a.no_mdtm:
                self.respond("502 Command not implemented.")
                return
            if a.lie:
                self.respond("213 yesterday")
                return
            return super().ftp_MDTM(path)

        def ftp_MLST(self, path):
            if a.no_mlst:
                self.respond("502 Command not implemented.")
                return
            return super().ftp_MLST(path)

        def ftp_RNTO(self, path):
            if a.no_rename_over and os.path.exists(path):
                self._rnfr = None
                self.respond("550 File exists.")
                return
            return super().ftp_RNTO(path)

        def ftp_PWD(self, line):
            if a.no_pwd:
                self.respond("550 No current folder.")
                return
            return super().ftp_PWD(line)

    if a.dos:
        from pyftpdlib.filesystems import AbstractedFS

        class DosFS(AbstractedFS):
            def format_list(self, basedir, listing, ignore_err=True):
                for name in listing:
                    st = self.lstat(basedir + "/" + name)
                    t = time.strftime("%m-%d-%y  %I:%M%p", time.gmtime(st.st_mtime))
                    size = "<DIR>" if self.isdir(basedir + "/" + name) else f"{st.st_size:,}"
                    yield f"{t}       {size:>14} {name}\r\n".encode("utf8")

        Handler.abstracted_fs = DosFS

    if a.throttle:
        from pyftpdlib.handlers import ThrottledDTPHandler

        class Throttled(ThrottledDTPHandler):
            read_limit = 256 * 1024
            write_limit = 256 * 1024

            def __init__(self, sock, cmd_channel):
                # A small receive buffer, so that an upload waits for the
                # throttle instead of filling the kernel's buffers at once.
                import socket
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                super().__init__(sock, cmd_channel)

        Handler.dtp_handler = Throttled

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    Handler.authorizer = auth
    Handler.use_gmt_times = True
    Handler.passive_ports = None
    if a.masquerade:
        Handler.masquerade_address = a.masquerade
    if a.tls:
        Handler.certfile = a.tls[0]
        Handler.keyfile = a.tls[1]
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    server = FTPServer(("::1" if a.ipv6 else "127.0.0.1", 0), Handler)
    print(server.address[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
