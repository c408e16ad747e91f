"""The SFTP job of bench/compare: upload and download of the 1 GiB file
through the SFTP store against OpenSSH's `sftp` client, on OpenSSH's sshd
started on 127.0.0.1 by scripts/sshd-server (its SFTP subsystem is
internal-sftp).

Both clients log in with the same key file and check the same host key
(a known_hosts file written for the run). Our side is corvaline-cli put/get
with an sftp:// URL (the key as ~/.ssh/id_ed25519 of a home of the run's
own, the host key pinned), beside bench/sftp_bench, which calls the store
directly; the goal is judged on corvaline-cli.

Where the time goes (strace -c of a 256 MiB download): libssh 0.10 reads
the socket 4 KiB at a time, each read after a poll: about 550,000 system
calls per GiB where OpenSSH's client makes under 100,000. Uploads do not
have this cost.
"""
import os
import pwd
import shutil
import subprocess
import tempfile

import benchlib as bl


def job_sftp(ctx, lines):
    if not os.path.exists("/usr/sbin/sshd") or not bl.available("sftp") or not bl.available("ssh-keygen"):
        return bl.skipped(lines, "SFTP", "OpenSSH's sshd or sftp is not installed (openssh-server, openssh-client)")
    bl.build(["sftp_bench"])
    ours = os.path.join(bl.build_dir(), "bench", "sftp_bench")
    work = tempfile.mkdtemp(prefix="corvaline-bench-sftp-")
    server = None
    try:
        key = os.path.join(work, "id_bench")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                       stdin=subprocess.DEVNULL)
        server = subprocess.Popen([bl.PY, os.path.join(bl.ROOT, "scripts", "sshd-server"),
                                   "--authorized-keys", key + ".pub", "--max-seconds", "3600"],
                                  stdout=subprocess.PIPE, start_new_session=True)
        out = [server.stdout.readline().decode().strip() for _ in range(4)]
        port = int(out[0] or 0)
        folder = out[3]
        if port <= 0 or not folder:
            return bl.skipped(lines, "SFTP", "sshd (scripts/sshd-server) did not start")
        known = os.path.join(work, "known_hosts")
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (port, out[2]))
        user = pwd.getpwuid(os.geteuid()).pw_name
        # corvaline-cli finds the key where ssh keeps it and pins the host key.
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        shutil.copyfile(key, os.path.join(home, ".ssh", "id_ed25519"))
        os.chmod(os.path.join(home, ".ssh", "id_ed25519"), 0o600)
        pub = os.path.join(work, "host.pub")
        with open(pub, "w") as f:
            f.write(out[2] + "\n")
        fingerprint = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub], check=True,
                                     capture_output=True, text=True).stdout.split()[1]
        url = "sftp://%s@127.0.0.1:%d%s/" % (user, port, folder.rstrip("/"))
        cli = ["env", "-u", "SSH_AUTH_SOCK", "HOME=" + home, ctx.cli]
        source = os.path.join(ctx.src("big"), "backup.img")
        down = os.path.join(ctx.out, "download-sftp.img")
        shutil.copyfile(source, os.path.join(folder, "backup.img"))
        ctx.warm_cache("big")
        batch = os.path.join(work, "batch")

        def sftp(commands):
            with open(batch, "w") as f:
                f.write(commands + "\n")
            return ["sftp", "-q", "-b", batch, "-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                    "-o", "UserKnownHostsFile=" + known, "-P", str(port), user + "@127.0.0.1"]

        for what in ("upload", "download"):
            if what == "upload":
                rows = [bl.Row("corvaline-cli put sftp://",
                               cli + ["put", "-q", "--host-key", fingerprint, source, url + "up-cli.img"], "ours"),
                        bl.Row("sftp_bench put (SFTP store)",
                               [ours, "put", str(port), folder, key, known, source, "up-ours.img"], "store"),
                        bl.Row("sftp put", sftp("put %s %s/up-sftp.img" % (source, folder)), base=True)]
            else:
                rows = [bl.Row("corvaline-cli get sftp://",
                               cli + ["get", "-q", "--host-key", fingerprint, url + "backup.img", down], "ours"),
                        bl.Row("sftp_bench get (SFTP store)",
                               [ours, "get", str(port), folder, key, known, down, "backup.img"], "store"),
                        bl.Row("sftp get", sftp("get %s/backup.img %s" % (folder, down)), base=True)]

            def prepare(row):
                for f in (down, os.path.join(folder, "up-ours.img"), os.path.join(folder, "up-sftp.img"),
                          os.path.join(folder, "up-cli.img")):
                    if os.path.lexists(f):
                        os.remove(f)

            bl.log("sftp %s" % what)
            bl.measure(rows, ctx.repeat, prepare=prepare)
            prepare(None)
            lines += ["### SFTP %s of the 1 GiB file, loopback, OpenSSH sshd (internal-sftp)" % what,
                      ""] + bl.table(rows, base_label="sftp") + [""]
            base = bl.first_ok(rows, lambda r: r.base)
            mine = bl.first_ok(rows, lambda r: r.kind == "ours")
            if base and mine:
                ctx.goal("SFTP %s: wall at most 1.10x sftp" % what, mine.wall / base.wall, 1.10)
            ctx.note_memory("sftp " + what, rows)
    finally:
        if server is not None:
            bl.stop_server(server)
        shutil.rmtree(work, ignore_errors=True)
