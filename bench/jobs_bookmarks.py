"""bench/compare job "bookmarks": importing a Firefox profile with 20,000
bookmarks in 500 folders into a Favorites tree, beside sqlite3's own export
of the same rows (the yardstick: reading the database and nothing more)."""
import os
import shutil
import sqlite3

import benchlib as bl

BOOKMARKS = 20000
FOLDERS = 500

SQL = ("SELECT b.id, b.parent, b.type, b.title, b.dateAdded, b.guid, p.url, p.title "
       "FROM moz_bookmarks b LEFT JOIN moz_places p ON p.id = b.fk ORDER BY b.parent, b.position, b.id")


def make_profile(profile):
    """A places.sqlite with Firefox's bookmark tables: the roots, FOLDERS
    folders (some nested) under the menu and toolbar, BOOKMARKS bookmarks."""
    places = os.path.join(profile, "places.sqlite")
    if os.path.exists(places):
        return places
    os.makedirs(profile, exist_ok=True)
    tmp = places + ".part"
    if os.path.exists(tmp):
        os.remove(tmp)
    db = sqlite3.connect(tmp)
    db.executescript("""
        CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR,
            visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL,
            frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER, guid TEXT,
            foreign_count INTEGER DEFAULT 0 NOT NULL, url_hash INTEGER DEFAULT 0 NOT NULL);
        CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER,
            position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded INTEGER,
            lastModified INTEGER, guid TEXT, syncStatus INTEGER NOT NULL DEFAULT 0,
            syncChangeCounter INTEGER NOT NULL DEFAULT 1);
        CREATE INDEX moz_bookmarks_itemindex ON moz_bookmarks (fk, type);
        CREATE INDEX moz_bookmarks_parentindex ON moz_bookmarks (parent, position);
        INSERT INTO moz_bookmarks(id,type,parent,position,title,guid) VALUES
            (1,2,0,0,'','root________'),(2,2,1,0,'menu','menu________'),(3,2,1,1,'toolbar','toolbar_____'),
            (4,2,1,2,'tags','tags________'),(5,2,1,3,'unfiled','unfiled_____'),(6,2,1,4,'mobile','mobile______');
    """)
    folders = []
    next_id = 7
    for i in range(FOLDERS):
        # Every tenth folder sits inside the one before it.
        parent = folders[-1] if i % 10 == 9 else (2 if i % 2 else 3)
        db.execute("INSERT INTO moz_bookmarks(id,type,parent,position,title,dateAdded,guid) VALUES (?,2,?,?,?,?,?)",
                   (next_id, parent, i, "Folder %d: topics" % i, 1500000000000000 + i, "fold%08d" % i))
        folders.append(next_id)
        next_id += 1
    for i in range(BOOKMARKS):
        url = "https://site%d.example.org/path/%d?q=%d" % (i % 997, i, i * 7)
        db.execute("INSERT INTO moz_places(id,url,title) VALUES (?,?,?)", (i + 1, url, "Page %d" % i))
        db.execute("INSERT INTO moz_bookmarks(type,fk,parent,position,title,dateAdded,guid) VALUES (1,?,?,?,?,?,?)",
                   (i + 1, folders[i % FOLDERS], i, "Bookmark %d - a typical title | site" % i,
                    1600000000000000 + i * 1000000, "book%08d" % i))
    db.commit()
    db.close()
    os.rename(tmp, places)
    return places


def job_bookmarks(ctx, lines):
    profile = os.path.join(ctx.dir, "bookmarks-profile")
    places = make_profile(profile)
    out = os.path.join(ctx.out, "bookmarks-favorites")
    dump = os.path.join(ctx.out, "bookmarks-sqlite3.txt")
    uri = "file:" + places + "?immutable=1"
    rows = [
        bl.Row("sqlite3 SELECT of the bookmark rows", ["sqlite3", uri, SQL], "ref", base=True),
        bl.Row("corvaline-cli import --list (read only)",
               [ctx.cli, "import", "--list", "--from", "firefox", "--profile", profile], "ours"),
        bl.Row("corvaline-cli import (read and write the tree)",
               [ctx.cli, "import", "--from", "firefox", "--profile", profile, "--into", out], "ours"),
    ]
    rows[0].stdout = dump

    def prepare(row):
        if os.path.isdir(out):
            shutil.rmtree(out)

    bl.log("bookmarks: %d bookmarks in %d folders" % (BOOKMARKS, FOLDERS))
    bl.measure(rows, ctx.repeat, prepare=prepare)
    count = sum(len(f) for _, _, f in os.walk(out)) if os.path.isdir(out) else 0
    prepare(None)
    lines += ["### import a Firefox profile: %d bookmarks in %d folders" % (BOOKMARKS, FOLDERS), ""] + \
        bl.table(rows, base_label="sqlite3") + ["", "The last import wrote %d .url files." % count, ""]
    full = next((r for r in rows if r.name.startswith("corvaline-cli import (") and r.ok()), None)
    if full:
        ctx.goal("bookmarks: import of %d bookmarks well under a second (wall, s)" % BOOKMARKS,
                 full.wall, 1.0, fmt="%.3f")
    ctx.note_memory("bookmarks", rows)
