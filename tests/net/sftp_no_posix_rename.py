#!/usr/bin/python3
"""An SFTP subsystem for tests: OpenSSH's sftp-server behind a relay that
removes the posix-rename@openssh.com extension from the server's version
message, as older or other servers have it. Everything else passes
through unchanged.

    sshd_config: Subsystem sftp /usr/bin/python3 .../sftp_no_posix_rename.py
"""
import os
import struct
import subprocess
import sys
import threading

SERVER = "/usr/lib/openssh/sftp-server"
DROP = b"posix-rename@openssh.com"


def read_exactly(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def pump(src, dst):
    while True:
        chunk = os.read(src, 65536)
        if not chunk:
            break
        os.write(dst, chunk)
    os.close(dst)


def main():
    child = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    to_child, from_child = child.stdin.fileno(), child.stdout.fileno()
    threading.Thread(target=pump, args=(0, to_child), daemon=True).start()
    # The version message: type 2, version, then name/data string pairs.
    head = read_exactly(from_child, 4)
    if head is None:
        return
    body = read_exactly(from_child, struct.unpack(">I", head)[0])
    kept, at = body[:5], 5
    while at < len(body):
        n = struct.unpack(">I", body[at:at + 4])[0]
        name = body[at + 4:at + 4 + n]
        at += 4 + n
        m = struct.unpack(">I", body[at:at + 4])[0]
        data = body[at + 4:at + 4 + m]
        at += 4 + m
        if name != DROP:
            kept += struct.pack(">I", len(name)) + name + struct.pack(">I", len(data)) + data
    os.write(1, struct.pack(">I", len(kept)) + kept)
    pump(from_child, 1)
    child.wait()


if __name__ == "__main__":
    sys.exit(main())
