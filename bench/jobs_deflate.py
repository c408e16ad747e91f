"""Jobs of bench/compare about Deflate on one large file.

`bigdeflate`: the 1 GiB file compressed by corvaline-cli on one thread and
with a thread per CPU (the file is deflated in blocks on every thread),
against the single-thread reference (refdeflate_bench, zlib -6) and
`pigz -6` (Debian's parallel gzip, the same block scheme, gzip framing).
"""

import os

import benchlib as bl

CORPUS = "big"
TITLE = "one 1 GiB file (real data with random blocks)"


def _row(rows, name):
    return next((r for r in rows if r.ok() and r.name == name), None)


def _remove(path):
    if os.path.lexists(path):
        os.remove(path)


def job_bigdeflate(ctx, lines):
    if ctx.only_inputs is not None and CORPUS not in ctx.only_inputs:
        return
    src_dir = ctx.src(CORPUS)
    src = os.path.join(src_dir, "backup.img")
    out = os.path.join(ctx.out, "big-deflate.zip")
    gz = os.path.join(ctx.out, "big-deflate.gz")
    one_name = "corvaline-cli zip -6" + ctx.single_label()
    par_name = "corvaline-cli zip -6 (a thread per CPU)"
    rows = [
        bl.Row("reference (zlib -6, one thread)", [ctx.ref_deflate, out, src_dir, "6"], "ref", base=True,
               output=out),
        bl.Row(one_name, [ctx.cli, "zip", "-r", "-6"] + ctx.single() + [out, src_dir], "ours", output=out),
        bl.Row(par_name, [ctx.cli, "zip", "-r", "-6", out, src_dir], "ours", output=out),
        bl.Row("pigz -6 (a thread per CPU, gzip)", ["pigz", "-6", "-c", src], "peer", output=gz, stdout=gz),
    ]
    if ctx.peers != "all":
        rows = [r for r in rows if r.kind != "peer"]
    ctx.warm_cache(CORPUS)
    bl.log("bigdeflate")
    bl.measure(rows, ctx.repeat, prepare=lambda r: (_remove(out), _remove(gz)), warm=False)
    _remove(out)
    _remove(gz)
    lines += ["### bigdeflate: %s, %d CPUs" % (TITLE, os.cpu_count() or 1), ""] + bl.table(
        rows, show_size=True) + [""]
    ref, one, par, pigz = (_row(rows, "reference (zlib -6, one thread)"), _row(rows, one_name),
                           _row(rows, par_name), _row(rows, "pigz -6 (a thread per CPU, gzip)"))
    if ref and par:
        ctx.goal("bigdeflate: a thread per CPU, wall at most 0.60x the single-thread reference (CPU %.2fx)" % (
            par.cpu / ref.cpu), par.wall / ref.wall, 0.60)
    if one and par:
        ctx.goal("bigdeflate: a thread per CPU against our one thread (wall)", par.wall / one.wall, None)
    if pigz and par:
        ctx.goal("bigdeflate: wall at most pigz -6 + 10 %", par.wall / pigz.wall, 1.10)
    ctx.note_memory("bigdeflate", rows)
