"""The WebDAV job of bench/compare: upload and download of the 1 GiB file over
HTTPS against `curl`, on Apache with mod_dav on 127.0.0.1 (scripts/dav-server,
Basic login, the certificate checked against a CA made by scripts/tls-certs).

Our side is corvaline-cli put/get with a davs:// URL (one PUT, one GET
with the announced size checked), the row the goal is judged on, beside
bench/dav_bench, which calls the WebDAV store as a backup does: the upload
goes to NAME.part, is size-checked (PROPFIND) and renamed (MOVE), so it
does a little more than curl's single PUT. Both
clients read the password from a file, never from the command line.
"""
import os
import shutil
import subprocess
import tempfile

import benchlib as bl

USER = "bench"
PASSWORD = "bench-Pa55word"


def job_dav(ctx, lines):
    if not bl.available("curl"):
        return bl.skipped(lines, "WebDAV", "curl is not installed")
    if not os.access("/usr/sbin/apache2", os.X_OK) or not bl.available("htpasswd"):
        return bl.skipped(lines, "WebDAV", "Apache (apache2, apache2-utils) is not installed")
    bl.build(["dav_bench"])
    ours = os.path.join(bl.build_dir(), "bench", "dav_bench")
    work = tempfile.mkdtemp(prefix="corvaline-bench-dav-")
    server = None
    try:
        certs = os.path.join(work, "certs")
        made = subprocess.run([bl.PY, os.path.join(bl.ROOT, "scripts", "tls-certs"), certs],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            return bl.skipped(lines, "WebDAV", "the test certificates could not be made: " + made.stderr.decode().strip())
        ca = os.path.join(certs, "ca.pem")
        root = os.path.join(work, "root")
        os.makedirs(root)
        os.chmod(work, 0o755)
        os.chmod(root, 0o777)
        pwfile = os.path.join(work, "password")
        curlrc = os.path.join(work, "curlrc")
        for path, text in ((pwfile, PASSWORD + "\n"), (curlrc, 'user = "%s:%s"\n' % (USER, PASSWORD))):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text)
        server = subprocess.Popen([bl.PY, os.path.join(bl.ROOT, "scripts", "dav-server"), "--kind", "apache",
                                   "--root", root, "--certfile", os.path.join(certs, "server.pem"),
                                   "--keyfile", os.path.join(certs, "server.key"), "--user", USER,
                                   "--password-file", pwfile, "--max-seconds", "3600"],
                                  stdout=subprocess.PIPE, start_new_session=True)
        port = int(server.stdout.readline().decode().strip() or 0)
        if port <= 0:
            return bl.skipped(lines, "WebDAV", "Apache (scripts/dav-server) did not start")
        source = os.path.join(ctx.src("big"), "backup.img")
        url = "https://localhost:%d/" % port
        down = os.path.join(ctx.out, "download.img")
        # The download reads a copy Apache may serve (as www-data when root).
        served = os.path.join(root, "backup.img")
        shutil.copyfile(source, served)
        os.chmod(served, 0o666)
        ctx.warm_cache("big")
        login = ["--port", str(port), "--user", USER, "--password-file", pwfile, "--cacert", ca]
        curl = ["curl", "-sS", "-f", "-K", curlrc, "--cacert", ca]
        cli = [ctx.cli]
        cli_opts = ["-q", "--password-file", pwfile, "--cacert", ca]
        dav = "davs://%s@localhost:%d/" % (USER, port)
        for what in ("upload", "download"):
            if what == "upload":
                rows = [bl.Row("corvaline-cli put davs://", cli + ["put"] + cli_opts + [source, dav + "up-cli.img"],
                               "ours"),
                        bl.Row("dav_bench put (PUT .part, PROPFIND, MOVE)",
                               [ours, "put", source, "up-ours.img"] + login, "store"),
                        bl.Row("curl -T", curl + ["-o", "/dev/null", "-T", source, url + "up-curl.img"],
                               base=True)]
            else:
                rows = [bl.Row("corvaline-cli get davs://", cli + ["get"] + cli_opts + [dav + "backup.img", down],
                               "ours"),
                        bl.Row("dav_bench get", [ours, "get", "backup.img", down] + login, "store"),
                        bl.Row("curl -o", curl + ["-o", down, url + "backup.img"], base=True)]

            def prepare(row):
                if os.path.lexists(down):
                    os.remove(down)
                for n in ("up-ours.img", "up-ours.img.part", "up-curl.img", "up-cli.img"):
                    subprocess.run(curl + ["-o", "/dev/null", "-X", "DELETE", url + n],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            bl.log("dav %s" % what)
            bl.measure(rows, ctx.repeat, prepare=prepare)
            prepare(None)
            lines += ["### WebDAV %s of the 1 GiB file, loopback, Apache mod_dav over TLS" % what, "",
                      "(bench/dav_bench calls the WebDAV store directly; its upload is a backup's: "
                      "PUT .part, PROPFIND, MOVE)", ""] + \
                bl.table(rows, base_label="curl") + [""]
            base = bl.first_ok(rows, lambda r: r.base)
            mine = bl.first_ok(rows, lambda r: r.kind == "ours")
            if base and mine:
                ctx.goal("WebDAV %s: wall at most 1.10x curl" % what, mine.wall / base.wall, 1.10)
            ctx.note_memory("dav " + what, rows)
    finally:
        if server is not None:
            bl.stop_server(server)
        shutil.rmtree(work, ignore_errors=True)
