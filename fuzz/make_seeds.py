#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into OUT/<target>/.

Seeds come from the third-party archives in the shared fixtures (raw
compressed data of every entry, cut to each decoder's input layout), from
small archives written here with the peer tools (zip, 7zz, Python's
zipfile) and with corvaline-cli when a build of it is given, and from a few
handmade lines and masks. Nothing is written into the source tree.

usage: make_seeds.py OUT FIXTURES [CORVALINE_CLI]
"""
import glob
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib


def put(out, target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def raw_entries(path):
    """(info, compressed bytes) for every entry of a ZIP file."""
    with open(path, "rb") as f:
        blob = f.read()
    for info in zipfile.ZipFile(path).infolist():
        off = info.header_offset
        n, m = struct.unpack_from("<HH", blob, off + 26)
        start = off + 30 + n + m
        yield info, blob[start:start + info.compress_size]


def decoder_seed(variant, unpacked, data, piece=0, stop=0):
    return bytes([variant, piece, stop]) + struct.pack("<I", unpacked & 0xFFFFF)[:3] + data


def raw_deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, wbits=15):
    c = zlib.compressobj(level, zlib.DEFLATED, -wbits, 8, strategy)
    return c.compress(data) + c.flush()


def fixture_seeds(out, fixtures):
    for path in sorted(glob.glob(os.path.join(fixtures, "peer-archives", "*.zip"))):
        base = os.path.basename(path)
        with open(path, "rb") as f:
            put(out, "fuzz_archive", base, f.read())
        for i, (info, data) in enumerate(raw_entries(path)):
            if info.flag_bits & 1 or info.compress_size == 0:
                continue
            method, size = info.compress_type, info.file_size
            tag = "%s.%d" % (base, i)
            cuts = [(data, size)]
            # A short prefix keeps the runs fast; the decoder must stop
            # cleanly where the data ends.
            cuts.append((data[:1024], min(size, 4096)))
            for j, (d, s) in enumerate(cuts):
                if method == 1:
                    put(out, "fuzz_unshrink", "%s.%d" % (tag, j), decoder_seed(0, s, d))
                elif 2 <= method <= 5:
                    put(out, "fuzz_unreduce", "%s.%d" % (tag, j), decoder_seed(method - 2, s, d))
                elif method == 6:
                    variant = (1 if info.flag_bits & 2 else 0) | (2 if info.flag_bits & 4 else 0)
                    put(out, "fuzz_explode", "%s.%d" % (tag, j), decoder_seed(variant, s, d))
                elif method == 9:
                    put(out, "fuzz_inflate64", "%s.%d" % (tag, j), bytes([1, 0, 0]) + d)
                    put(out, "fuzz_inflate64", "%s.%d.small" % (tag, j), bytes([1, 7, 13]) + d)


TEXTS = [
    b"",
    b"a",
    b"[InternetShortcut]\r\nURL=http://www.example.com/\r\n" * 3,
    bytes(range(256)) * 4,
    b"abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc",
    b"\0" * 3000,
]


def deflate_seeds(out):
    n = 0
    for t in TEXTS:
        for level, strategy in [(0, 0), (1, 0), (6, 0), (9, 0), (6, zlib.Z_FIXED),
                                (6, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE)]:
            d = raw_deflate(t, level, strategy)
            put(out, "fuzz_inflate64", "deflate.%d" % n, bytes([0, 0, 0]) + d)
            put(out, "fuzz_inflate64", "deflate.%d.pieces" % n, bytes([0, 3, 5]) + d)
            n += 1
    # A small window: distances beyond it must be refused.
    put(out, "fuzz_inflate64", "deflate.window9", bytes([12, 0, 0]) + raw_deflate(TEXTS[2], 9, 0, 9))


def mask_seeds(out):
    pairs = [
        ("News.URL", "*.url"), ("a.url.bak", "*.url"), ("readme", "*."), ("read.me", "*."),
        ("ab", "a?"), ("a", "a*?"), ("[x].txt", "[x].txt"), ("readme", "*.*"),
        ("Links/Site.lnk", "*.lnk"), ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*b"),
        ("", "*"), ("x", ""),
    ]
    for i, (name, mask) in enumerate(pairs):
        nb = name.encode()
        put(out, "fuzz_mask", "pair.%d" % i, bytes([len(nb)]) + nb + mask.encode())


def reply_seeds(out):
    replies = [
        b"220 ready\r\n",
        b"220-Welcome\r\n220-second line\r\n220 ready\r\n",
        b"230-Hello\r\nplain text here\r\n230 Logged in.\r\n",
        b"220-Start\r\nab\r\n220 never read\r\n",
        b"\r\n\r\n   \r\n\n220 ready\r\n331 Password\r\n230 ok\r\n",
        b"+OK fine\r\n-ERR bad\r\n",
        b"530 Login incorrect.\r\n",
        b"220 partial line without end",
        b"227 Entering Passive Mode (127,0,0,1,195,80).\r\n150 go\r\n226 done\r\n",
    ]
    for i, r in enumerate(replies):
        put(out, "fuzz_ftp_reply", "reply.%d" % i, bytes([0]) + r)
        put(out, "fuzz_ftp_reply", "reply.%d.strict" % i, bytes([1 | (2 << 1)]) + r)
    lines = [
        b"227 Entering Passive Mode (127,0,0,1,195,80).",
        b"227 Entering Passive Mode 10,0,0,5,18,52",
        b"227 =127,0,0,1,4,1",
        b"227 (256,0,0,1,1,1)",
        b"227 ()",
        b"227 )1,2,3,4,5,6(",
    ]
    for i, line in enumerate(lines):
        put(out, "fuzz_pasv", "pasv.%d" % i, line)


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def written_archives(out, cli):
    """Small archives of the kinds the tests write, by the peers and by us."""
    work = tempfile.mkdtemp(prefix="corvaline-seeds-")
    try:
        src = os.path.join(work, "Favorites")
        os.makedirs(os.path.join(src, "Links", "Deep"))
        files = {
            "News.url": TEXTS[2],
            "Links/Site.url": b"[InternetShortcut]\r\nURL=http://example.org/\r\n",
            "Links/Deep/Tool.lnk": bytes(range(256)),
            "empty.url": b"",
        }
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)

        def keep(path, name):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    put(out, "fuzz_archive", name, f.read())

        for name, method in [("py.stored.zip", zipfile.ZIP_STORED), ("py.deflated.zip", zipfile.ZIP_DEFLATED)]:
            buf = io.BytesIO()
            with zipfile.ZipFile(buf, "w", method) as z:
                for n, d in files.items():
                    z.writestr(n, d)
                z.comment = b"comment"
            put(out, "fuzz_archive", name, buf.getvalue())
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("big.url", "w", force_zip64=True) as f:
                f.write(TEXTS[2])
        put(out, "fuzz_archive", "py.zip64.zip", buf.getvalue())

        # Streamed (data descriptors), whole and without its directory: the
        # local-header walk and its descriptor search.
        class Pipe(io.RawIOBase):
            def __init__(self):
                self.data = bytearray()
            def writable(self):
                return True
            def write(self, b):
                self.data += b
                return len(b)
        pipe = Pipe()
        with zipfile.ZipFile(pipe, "w", zipfile.ZIP_DEFLATED) as z:
            for n, d in files.items():
                z.writestr(n, d)
        streamed = bytes(pipe.data)
        put(out, "fuzz_archive", "py.streamed.zip", streamed)
        put(out, "fuzz_archive", "py.streamed.nodir.zip", streamed[:streamed.rfind(b"PK\x01\x02")])

        if shutil.which("zip"):
            z = os.path.join(work, "zip.enc.zip")
            if run(["zip", "-q", "-r", "-P", "test", z, "."], src):
                keep(z, "zip.encrypted.zip")
            z = os.path.join(work, "zip.plain.zip")
            if run(["zip", "-q", "-r", "-9", z, "."], src):
                keep(z, "zip.deflated.zip")
            z = os.path.join(work, "zip.fz.zip")  # ZIP64 end record, locator and 0x0001 fields
            if run(["zip", "-q", "-r", "-fz", z, "."], src):
                keep(z, "zip.zip64.zip")
        if shutil.which("7zz"):
            z = os.path.join(work, "7z.d64.zip")
            if run(["7zz", "a", "-bd", "-tzip", "-mm=Deflate64", z, "."], src):
                keep(z, "7zz.deflate64.zip")
            z2 = os.path.join(work, "7z.aes.zip")
            if run(["7zz", "a", "-bd", "-tzip", "-mem=AES256", "-ptest", z2, "."], src):
                keep(z2, "7zz.aes256.zip")
            for info, data in raw_entries(z) if os.path.exists(z) else []:
                if info.compress_type == 9 and data:
                    put(out, "fuzz_inflate64", "7zz." + info.filename.replace("/", "_"), bytes([1, 0, 0]) + data)
        if cli and os.access(cli, os.X_OK):
            for name, extra in [("cli.deflated.zip", []), ("cli.stored.zip", ["-0"]),
                                ("cli.encrypted.zip", ["-P", "test"]),
                                ("cli.aes.zip", ["--aes", "-P", "test"])]:
                z = os.path.join(work, name)
                if run([cli, "zip", "-r"] + extra + [z, src], work):
                    keep(z, name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def aes_seeds(out):
    """The AES entry paths: reading (key size, version, method, damage in
    byte 0) and writing (threads, store, update in byte 0; files split by
    0xFF)."""
    url = b"[InternetShortcut]\r\nURL=https://example.org/\r\n"
    text = TEXTS[2]
    for flags in (0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x48):
        put(out, "fuzz_wzaes", "wzaes.%02x" % flags, bytes([flags, 7, 0x85 if flags & 0x40 else 0]) + url + text)
    files = [url, text, b"", bytes(range(255)) * 4]
    joined = b"\xff".join(f.replace(b"\xff", b"") for f in files)
    for flags in (0x00, 0x01, 0x02, 0x04, 0x08, 0x0A):
        put(out, "fuzz_aeswrite", "files.%02x" % flags, bytes([flags]) + joined)
    put(out, "fuzz_aeswrite", "empty", b"\x00")


def decompstream_seeds(out):
    """The inflate seeds again, in the decompressing stream's layout."""
    folder = os.path.join(out, "fuzz_inflate64")
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), "rb") as f:
            seed = f.read()
        if len(seed) < 3 or seed[0] & 0x0E:
            continue  # small windows are not a ZIP thing
        put(out, "fuzz_decompstream", name, bytes([(seed[0] & 1) | 2, seed[2]]) + seed[3:])


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out, fixtures = sys.argv[1], sys.argv[2]
    cli = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    shutil.rmtree(out, ignore_errors=True)
    fixture_seeds(out, fixtures)
    deflate_seeds(out)
    mask_seeds(out)
    reply_seeds(out)
    written_archives(out, cli)
    aes_seeds(out)
    decompstream_seeds(out)


if __name__ == "__main__":
    main()
