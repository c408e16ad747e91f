"""The FTPS job of bench/compare: upload and download of the 1 GiB file over
explicit TLS (AUTH TLS, PROT P) against `curl --ssl-reqd`, on vsftpd with
TLS on 127.0.0.1 (scripts/vsftpd-server; it needs root and Debian's vsftpd).

Both clients verify the server's certificate against the same test CA
(scripts/tls-certs), both use passive mode, and vsftpd insists that every
data connection resumes the control connection's TLS session, so the two
do the same work on the wire.
"""
import os
import shutil
import subprocess
import tempfile

import benchlib as bl


def job_ftps(ctx, lines):
    if not bl.available("curl"):
        return bl.skipped(lines, "FTPS", "curl is not installed")
    if not os.path.exists("/usr/sbin/vsftpd") or os.geteuid() != 0:
        return bl.skipped(lines, "FTPS", "vsftpd is not installed or this is not root (vsftpd needs root to start)")
    certs = tempfile.mkdtemp(prefix="corvaline-bench-certs-")
    server = None
    try:
        made = subprocess.run([bl.PY, os.path.join(bl.ROOT, "scripts", "tls-certs"), certs],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            return bl.skipped(lines, "FTPS", "the test certificates could not be made: " + made.stderr.decode().strip())
        ca = os.path.join(certs, "ca.pem")
        server = subprocess.Popen([bl.PY, os.path.join(bl.ROOT, "scripts", "vsftpd-server"),
                                   "--certfile", os.path.join(certs, "server.pem"),
                                   "--keyfile", os.path.join(certs, "server.key"),
                                   "--max-seconds", "3600"],
                                  stdout=subprocess.PIPE, start_new_session=True)
        port = int(server.stdout.readline().decode().strip() or 0)
        pub = server.stdout.readline().decode().strip()
        if port <= 0 or not pub:
            return bl.skipped(lines, "FTPS", "vsftpd (scripts/vsftpd-server) did not start")
        source = os.path.join(ctx.src("big"), "backup.img")
        url = "ftp://anonymous:bench@localhost:%d/pub/" % port
        down = os.path.join(ctx.out, "download.img")
        # The download reads a copy the server may serve: vsftpd's anonymous
        # user reads world-readable files in its own tree only.
        shutil.copyfile(source, os.path.join(pub, "backup.img"))
        os.chmod(os.path.join(pub, "backup.img"), 0o644)
        ctx.warm_cache("big")
        tls = ["--ssl-reqd", "--cacert", ca]
        for what in ("upload", "download"):
            if what == "upload":
                rows = [bl.Row("corvaline-cli put --ssl-reqd", [ctx.cli, "put", "--passive"] + tls +
                               [source, url + "up-ours.img"], "ours"),
                        bl.Row("curl --ssl-reqd -T", ["curl", "-sS"] + tls + ["-T", source, url + "up-curl.img"],
                               base=True)]
            else:
                rows = [bl.Row("corvaline-cli get --ssl-reqd", [ctx.cli, "get", "--passive"] + tls +
                               [url + "backup.img", down], "ours"),
                        bl.Row("curl --ssl-reqd -o", ["curl", "-sS"] + tls + ["-o", down, url + "backup.img"],
                               base=True)]

            def prepare(row):
                for f in (down, os.path.join(pub, "up-ours.img"), os.path.join(pub, "up-curl.img")):
                    if os.path.lexists(f):
                        os.remove(f)

            bl.log("ftps %s" % what)
            bl.measure(rows, ctx.repeat, prepare=prepare)
            prepare(None)
            lines += ["### FTPS %s of the 1 GiB file, loopback, vsftpd (TLS, session reuse required)" % what,
                      ""] + bl.table(rows, base_label="curl") + [""]
            base = bl.first_ok(rows, lambda r: r.base)
            ours = bl.first_ok(rows, lambda r: r.kind == "ours")
            if base and ours:
                ctx.goal("FTPS %s: wall at most 1.10x curl" % what, ours.wall / base.wall, 1.10)
                ctx.goal("FTPS %s: CPU below curl's" % what, ours.cpu / base.cpu, 0.9999)
            ctx.note_memory("ftps " + what, rows)
    finally:
        if server is not None:
            bl.stop_server(server)
        shutil.rmtree(certs, ignore_errors=True)
