"""Jobs of bench/compare for the second cipher and the library decoders.

  aes     compress and extract with AES-256 (WinZip AE-2) against our own
          unencrypted run and against 7zz -mem=AES256 -mmt=1 (favorites and
          mixed inputs); then both with their default threads, where the
          goal is wall time at most 0.8x 7-Zip's. With
          $CORVALINE_BEFORE_CLI set to another build's corvaline-cli, its
          AES rows run in the same rounds (a before/after in one run).
  codecs  test archives of the mixed input whose entries are BZip2, LZMA,
          xz (made by 7zz -mm=...) and Zstandard (the zstd tool's frames
          wrapped in ZIP headers here) against 7zz t, which calls its own
          decoders

The functions take compare's Context (inputs, repeat, goals) and add their
tables to the lines of the report.
"""
import os
import shutil
import struct
import subprocess
import zlib

import benchlib as bl

PASSWORD = "bench-Pa55word"
AES_CORPORA = [
    ("favorites", "20,000 small .url/.lnk files in 400 folders"),
    ("mixed", "~300 MB of mixed real data (16,893 files)"),
]


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def _fresh(path):
    _remove(path)
    os.makedirs(path)


def _row(rows, name):
    for r in rows:
        if r.ok() and r.name == name:
            return r
    return None


def _judge(ctx, text, ours, base, limit):
    if ours and base:
        ctx.goal("%s (wall %.2fx)" % (text, ours.wall / base.wall), ours.cpu / base.cpu, limit)


def _judge_wall(ctx, text, ours, base, limit):
    if ours and base:
        ctx.goal("%s (CPU %.2fx)" % (text, ours.cpu / base.cpu), ours.wall / base.wall, limit)


def _before_rows(name, argv, **kw):
    """The same row run by the build named in $CORVALINE_BEFORE_CLI."""
    before = os.environ.get("CORVALINE_BEFORE_CLI")
    if not before:
        return []
    return [bl.Row(name + " [before]", [before] + argv[1:], "ours", **kw)]


# ------------------------------------------------------------------- aes
def job_aes(ctx, lines):
    for corpus, title in ctx.inputs(AES_CORPORA):
        src = ctx.src(corpus)
        out = os.path.join(ctx.out, corpus + "-aes.zip")
        plain_name = "corvaline-cli zip -r -6 (no password)"
        aes_name = "corvaline-cli zip -r -6 --aes -P"
        seven_name = "7zz a -tzip -mem=AES256 -mx=5 -mmt=1"
        aes_argv = [ctx.cli, "zip", "-r", "-6"] + ctx.single() + ["--aes", "-P", PASSWORD, out, src]
        aes_mt_name = "corvaline-cli zip -r -6 --aes -P (default threads)"
        aes_mt_argv = [ctx.cli, "zip", "-r", "-6", "--aes", "-P", PASSWORD, out, src]
        seven_mt_name = "7zz a -tzip -mem=AES256 -mx=5 (default threads)"
        rows = ctx.keep([
            bl.Row(plain_name, [ctx.cli, "zip", "-r", "-6"] + ctx.single() + [out, src], "ours", base=True),
            bl.Row(aes_name, aes_argv, "ours"),
            bl.Row(aes_mt_name, aes_mt_argv, "ours"),
            bl.Row(seven_name, ["7zz", "a", "-bd", "-bso0", "-tzip", "-mem=AES256", "-p" + PASSWORD, "-mx=5",
                                "-mmt=1", out, "."], cwd=src),
            bl.Row(seven_mt_name, ["7zz", "a", "-bd", "-bso0", "-tzip", "-mem=AES256", "-p" + PASSWORD, "-mx=5",
                                   out, "."], cwd=src),
        ] + _before_rows(aes_name, aes_argv) + _before_rows(aes_mt_name, aes_mt_argv))
        for r in rows:
            r.output = out
        bl.log("aes compress %s" % corpus)
        bl.measure(rows, ctx.repeat, prepare=lambda r: _remove(out))
        _remove(out)
        lines += ["### compress with AES-256: %s" % title, ""] + \
            bl.table(rows, base_label="ours unencrypted", show_size=True) + [""]
        aes = _row(rows, aes_name)
        _judge(ctx, "aes compress %s: CPU at most 1.15x our unencrypted time" % corpus, aes,
               _row(rows, plain_name), 1.15)
        _judge(ctx, "aes compress %s: faster than 7zz -mem=AES256 -mmt=1 (CPU)" % corpus, aes,
               _row(rows, seven_name), 0.9999)
        _judge_wall(ctx, "aes compress %s, default threads: wall at most 0.8x 7zz's" % corpus,
                    _row(rows, aes_mt_name), _row(rows, seven_mt_name), 0.8)
        ctx.note_memory("aes compress " + corpus, [aes] if aes else [])

        # The same data extracted: our plain archive, our AES archive.
        plain_arc = os.path.join(ctx.out, corpus + "-plain-src.zip")
        aes_arc = os.path.join(ctx.out, corpus + "-aes-src.zip")
        for arc, extra in ((plain_arc, []), (aes_arc, ["--aes", "-P", PASSWORD])):
            _remove(arc)
            subprocess.check_call([ctx.cli, "zip", "-r", "-6"] + extra + [arc, src],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        x = os.path.join(ctx.out, "x-aes")
        plain_x = "corvaline-cli unzip (no password)"
        aes_x = "corvaline-cli unzip -P (AES-256)"
        seven_x = "7zz x -p (AES-256)"
        seven_x_mt = "7zz x -p (AES-256, default threads)"
        aes_x_argv = [ctx.cli, "unzip", "-P", PASSWORD, "-d", x, aes_arc]
        rows = ctx.keep([
            bl.Row(plain_x, [ctx.cli, "unzip", "-d", x, plain_arc], "ours", base=True),
            bl.Row(aes_x, aes_x_argv, "ours"),
            bl.Row(seven_x, ["7zz", "x", "-bd", "-bso0", "-y", "-p" + PASSWORD, "-mmt=1", "-o" + x, aes_arc]),
            bl.Row(seven_x_mt, ["7zz", "x", "-bd", "-bso0", "-y", "-p" + PASSWORD, "-o" + x, aes_arc]),
            bl.Row("bsdtar -xf --passphrase (AES-256)", ["bsdtar", "-xf", aes_arc, "--passphrase", PASSWORD,
                                                        "-C", x]),
        ] + _before_rows(aes_x, aes_x_argv))
        bl.log("aes extract %s" % corpus)
        bl.measure(rows, ctx.repeat, prepare=lambda r: _fresh(x))
        _remove(x)
        for arc in (plain_arc, aes_arc):
            _remove(arc)
        lines += ["### extract AES-256: %s (archives by corvaline-cli zip -6)" % title, ""] + \
            bl.table(rows, base_label="ours unencrypted") + [""]
        aes = _row(rows, aes_x)
        _judge(ctx, "aes extract %s: CPU at most 1.15x our unencrypted time" % corpus, aes,
               _row(rows, plain_x), 1.15)
        _judge(ctx, "aes extract %s: faster than 7zz x (CPU)" % corpus, aes, _row(rows, seven_x), 0.9999)
        _judge_wall(ctx, "aes extract %s, default threads: wall at most 0.8x 7zz x's" % corpus, aes,
                    _row(rows, seven_x_mt), 0.8)
        ctx.note_memory("aes extract " + corpus, [aes] if aes else [])


# ----------------------------------------------------------------- codecs
def _wrap_zstd(src, arc):
    """A ZIP of every file below src whose entries are the zstd tool's
    frames (method 93), as tools that write Zstandard ZIPs lay them out."""
    frames = arc + ".frames"
    _remove(frames)
    subprocess.check_call(["zstd", "-q", "-3", "-T1", "-r", src, "--output-dir-mirror", frames],
                          stdout=subprocess.DEVNULL)
    central = bytearray()
    count = 0
    with open(arc + ".part", "wb") as out:
        for d, dirs, files in os.walk(src):
            dirs.sort()
            for f in sorted(files):
                path = os.path.join(d, f)
                rel = os.path.relpath(path, src).encode()
                crc, size = 0, 0
                with open(path, "rb") as fh:
                    while True:
                        block = fh.read(1 << 20)
                        if not block:
                            break
                        crc = zlib.crc32(block, crc)
                        size += len(block)
                frame_path = os.path.join(frames, os.path.relpath(path, "/")) + ".zst"
                if not os.path.exists(frame_path):
                    frame_path = os.path.join(frames, os.path.relpath(path, src)) + ".zst"
                with open(frame_path, "rb") as fh:
                    packed = fh.read()
                offset = out.tell()
                fixed = struct.pack("<HHHHHIIIHH", 63, 0, 93, 0, 0x21, crc, len(packed), size, len(rel), 0)
                out.write(b"PK\x03\x04" + fixed + rel + packed)
                central += b"PK\x01\x02" + struct.pack("<H", 63) + fixed + struct.pack("<HHHII", 0, 0, 0, 0, offset) + rel
                count += 1
        cd = out.tell()
        out.write(central)
        out.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(central), cd, 0))
    _remove(frames)
    os.rename(arc + ".part", arc)


def _codec_archives(ctx, corpus):
    """BZip2, LZMA and xz archives by 7zz, a Zstandard one wrapped here;
    made once and kept beside compare's other archives."""
    arc_dir = os.path.join(ctx.dir, "archives")
    os.makedirs(arc_dir, exist_ok=True)
    made = []
    for method in ("BZip2", "LZMA", "XZ"):
        arc = os.path.join(arc_dir, "%s-%s.zip" % (corpus, method.lower()))
        if not os.path.exists(arc) and bl.available("7zz"):
            bl.log("making %s with 7zz -mm=%s" % (arc, method))
            _remove(arc + ".part.zip")
            subprocess.check_call(["7zz", "a", "-bd", "-bso0", "-tzip", "-mm=" + method, "-mx=5",
                                   arc + ".part.zip", "."], cwd=ctx.src(corpus))
            os.rename(arc + ".part.zip", arc)
        if os.path.exists(arc):
            made.append((method, arc))
    arc = os.path.join(arc_dir, "%s-zstd.zip" % corpus)
    if not os.path.exists(arc) and bl.available("zstd"):
        bl.log("making %s from the zstd tool's frames" % arc)
        _wrap_zstd(ctx.src(corpus), arc)
    if os.path.exists(arc):
        made.append(("Zstandard", arc))
    return made


def job_codecs(ctx, lines):
    # The mixed input by default (~300 MB archives); --inputs favorites
    # gives a quick run on small files.
    corpora = [c for c in ("mixed", "favorites") if ctx.only_inputs is None or c in ctx.only_inputs][:1]
    for corpus in corpora:
        for method, arc in _codec_archives(ctx, corpus):
            ours_name = "corvaline-cli test" + (" -q" if ctx.test_quiet else "")
            rows = ctx.keep([
                bl.Row(ours_name, [ctx.cli, "test"] + (["-q"] if ctx.test_quiet else []) + [arc], "ours"),
                bl.Row("7zz t", ["7zz", "t", "-bd", "-bso0", "-mmt=1", arc], base=True),
                bl.Row("bsdtar -xOf (to /dev/null)", ["bsdtar", "-xOf", arc], stdout=os.devnull),
            ])
            bl.log("codecs test %s %s" % (corpus, method))
            bl.measure(rows, ctx.repeat)
            lines += ["### test %s: %s input (%s bytes)" % (method, corpus, format(os.path.getsize(arc), ",")), ""] + \
                bl.table(rows, base_label="7zz t") + [""]
            _judge(ctx, "%s test %s: CPU at most 1.00x 7zz t" % (method, corpus), _row(rows, ours_name),
                   _row(rows, "7zz t"), 1.0)
            ctx.note_memory("codecs test %s %s" % (method, corpus), rows)
