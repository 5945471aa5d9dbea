"""pyftpdlib server for the download tests: prints its port, then serves.

Options: --root DIR, --user NAME --password PW (an account besides anonymous),
--no-rest (REST answered with an error), --no-size (SIZE refused), --no-mdtm (MDTM refused),
--rate BYTES_PER_S (slow downloads), --log FILE (every command line received, one a line).
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--user", default="")
parser.add_argument("--password", default="")
parser.add_argument("--no-rest", action="store_true")
parser.add_argument("--no-size", action="store_true")
parser.add_argument("--no-mdtm", action="store_true")
parser.add_argument("--log", default="")
parser.add_argument("--rate", type=int, default=0)
args = parser.parse_args()

logging.basicConfig(level=logging.CRITICAL, stream=sys.stderr)
logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)

authorizer = DummyAuthorizer()
authorizer.add_anonymous(args.root)
if args.user:
    authorizer.add_user(args.user, args.password, args.root, perm="elr")


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        if args.log:
            with open(args.log, "a") as log:
                log.write(line + "\n")
        super().pre_process_command(line, cmd, arg)


Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0.1
if args.no_rest:
    Handler.ftp_REST = lambda self, line: self.respond("502 REST not supported here.")
if args.no_size:
    Handler.ftp_SIZE = lambda self, path: self.respond("502 SIZE not supported here.")
if args.no_mdtm:
    Handler.ftp_MDTM = lambda self, path: self.respond("502 MDTM not supported here.")
if args.rate > 0:
    class Throttled(ThrottledDTPHandler):
        read_limit = args.rate
        write_limit = args.rate
    Handler.dtp_handler = Throttled

server = FTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(handle_exit=True)
