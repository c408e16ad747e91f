// Shared pieces of the bookmark tests: a scratch folder, a places.sqlite made
// with the tables and columns Firefox uses, and tree helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bookmarks/BookmarkTree.h"
#include "support/shell_util.h"

namespace bmtest {

namespace fs = std::filesystem;
using corvaline::bookmarks::TBookmarkNode;

class ScratchTest : public ::testing::Test {
protected:
    fs::path Root;
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "corvaline-bm-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        Root = t;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
};

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// "folder/sub/Title.url -> URL" lines of a tree on disk, sorted.
inline std::set<std::string> DiskLines(const fs::path& dir) {
    std::set<std::string> lines;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string text = ReadFile(e.path());
        std::string url;
        size_t p = text.find("URL=");
        if (p != std::string::npos) url = text.substr(p + 4, text.find('\r', p) - p - 4);
        lines.insert(fs::relative(e.path(), dir).string() + " -> " + url);
    }
    return lines;
}

// "folder/sub/Title -> URL" lines of an in-memory tree, sorted.
inline void TreeLines(const TBookmarkNode& n, const std::string& prefix, std::set<std::string>& out) {
    for (const auto& c : n.Children) {
        if (c.IsFolder) TreeLines(c, prefix + c.Title + "/", out);
        else if (!c.IsSeparator) out.insert(prefix + c.Title + " -> " + c.Url);
    }
}
inline std::set<std::string> TreeLines(const TBookmarkNode& n) {
    std::set<std::string> out;
    TreeLines(n, "", out);
    return out;
}

// A places.sqlite with the parts of Firefox's schema that bookmarks use.
class Places {
public:
    explicit Places(const fs::path& path, bool wal = false) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &Db), SQLITE_OK);
        if (wal) Exec("PRAGMA journal_mode=WAL");
        Exec("CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
             " rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL,"
             " typed INTEGER DEFAULT 0 NOT NULL, frecency INTEGER DEFAULT -1 NOT NULL,"
             " last_visit_date INTEGER, guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL,"
             " url_hash INTEGER DEFAULT 0 NOT NULL, description TEXT, preview_image_url TEXT,"
             " site_name TEXT, origin_id INTEGER, recalc_frecency INTEGER NOT NULL DEFAULT 0,"
             " alt_frecency INTEGER, recalc_alt_frecency INTEGER NOT NULL DEFAULT 0)");
        Exec("CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL,"
             " parent INTEGER, position INTEGER, title LONGVARCHAR, keyword_id INTEGER,"
             " folder_type TEXT, dateAdded INTEGER, lastModified INTEGER, guid TEXT,"
             " syncStatus INTEGER NOT NULL DEFAULT 0, syncChangeCounter INTEGER NOT NULL DEFAULT 1)");
        Exec("INSERT INTO moz_bookmarks(id,type,parent,position,title,guid,dateAdded) VALUES"
             " (1,2,0,0,'','root________',0),(2,2,1,0,'menu','menu________',0),"
             " (3,2,1,1,'toolbar','toolbar_____',0),(4,2,1,2,'tags','tags________',0),"
             " (5,2,1,3,'unfiled','unfiled_____',0),(6,2,1,4,'mobile','mobile______',0)");
    }
    ~Places() { sqlite3_close(Db); }

    void Exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    static std::string Q(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    }
    // Returns the new folder's id.
    int64_t Folder(int64_t parent, const std::string& title) {
        const std::string pos = std::to_string(Pos++);
        Exec("INSERT INTO moz_bookmarks(type,parent,position,title,dateAdded,guid) VALUES (2," +
             std::to_string(parent) + "," + pos + "," + Q(title) + ",1500000000000000," + Q("f" + pos) + ")");
        return sqlite3_last_insert_rowid(Db);
    }
    void Link(int64_t parent, const std::string& title, const std::string& url,
              int64_t dateUs = 1500000000000000LL) {
        Exec("INSERT INTO moz_places(url,title) VALUES (" + Q(url) + ",'page title')");
        int64_t place = sqlite3_last_insert_rowid(Db);
        const std::string pos = std::to_string(Pos++);
        Exec("INSERT INTO moz_bookmarks(type,fk,parent,position,title,dateAdded,guid) VALUES (1," +
             std::to_string(place) + "," + std::to_string(parent) + "," + pos + "," +
             (title == "NULL" ? title : Q(title)) + "," + std::to_string(dateUs) + "," + Q("b" + pos) + ")");
    }
    void Separator(int64_t parent) {
        const std::string pos = std::to_string(Pos++);
        Exec("INSERT INTO moz_bookmarks(type,parent,position,guid) VALUES (3," + std::to_string(parent) +
             "," + pos + "," + Q("s" + pos) + ")");
    }
    sqlite3* Db = nullptr;
    int Pos = 0;
};

// A Chromium user-data folder below Home with one bookmark in its Default
// profile, and optionally a second profile whose file was cut half-written.
inline void MakeChromiumHome(const fs::path& Home, bool damagedSecondProfile) {
    static const char* kJson = R"({"checksum":"x","roots":{
  "bookmark_bar":{"type":"folder","name":"Bookmarks bar","children":[
     {"type":"url","name":"Debian","url":"https://www.debian.org/","date_added":"13245678901234567"}]},
  "other":{"type":"folder","name":"Other bookmarks","children":[]},
  "synced":{"type":"folder","name":"Mobile bookmarks","children":[]}},"version":1})";
    const fs::path base = Home / ".config/chromium";
    WriteFile(base / "Local State", R"({"profile":{"info_cache":{"Default":{"name":"Person 1"}}}})");
    WriteFile(base / "Default/Bookmarks", kJson);
    if (damagedSecondProfile) WriteFile(base / "Profile 1/Bookmarks", std::string(kJson).substr(0, 60));
}

// The user.js of a Firefox test profile that makes no connection and no
// DNS look-up: every request goes to a proxy on a closed local port, every
// host name resolves to 127.0.0.1 without asking a name server (the
// remote-settings client looks its server up even behind a proxy), DNS over
// HTTPS and every prefetch are off, and the services that call home
// (updates, safe browsing, telemetry, captive-portal and connectivity
// checks, remote settings) are off.
inline std::string FirefoxOfflineUserJs() {
    std::string prefs;
    for (const char* pref :
         {"\"browser.startup.homepage_override.mstone\", \"ignore\"", "\"browser.aboutwelcome.enabled\", false",
          "\"datareporting.policy.dataSubmissionEnabled\", false",
          "\"datareporting.healthreport.uploadEnabled\", false", "\"toolkit.telemetry.enabled\", false",
          "\"toolkit.telemetry.reportingpolicy.firstRun\", false", "\"browser.shell.checkDefaultBrowser\", false",
          "\"dom.allow_scripts_to_close_windows\", true", "\"network.proxy.type\", 1",
          "\"network.proxy.http\", \"127.0.0.1\"", "\"network.proxy.http_port\", 9",
          "\"network.proxy.ssl\", \"127.0.0.1\"", "\"network.proxy.ssl_port\", 9",
          "\"network.proxy.socks_remote_dns\", true", "\"network.proxy.no_proxies_on\", \"\"",
          "\"network.trr.mode\", 5", "\"network.dns.forceResolve\", \"127.0.0.1\"", "\"network.dns.disablePrefetch\", true", "\"network.prefetch-next\", false",
          "\"network.http.speculative-parallel-limit\", 0", "\"network.captive-portal-service.enabled\", false",
          "\"network.connectivity-service.enabled\", false", "\"browser.safebrowsing.malware.enabled\", false",
          "\"browser.safebrowsing.phishing.enabled\", false", "\"browser.safebrowsing.downloads.enabled\", false",
          "\"app.update.auto\", false", "\"extensions.update.enabled\", false", "\"browser.search.update\", false",
          "\"app.normandy.enabled\", false", "\"browser.newtabpage.enabled\", false",
          "\"services.settings.server\", \"http://127.0.0.1:9/\"",
          "\"browser.places.speculativeConnect.enabled\", false"})
        prefs += std::string("user_pref(") + pref + ");\n";
    return prefs;
}

// Chromium's switches for a test browser that makes no connection and no
// DNS look-up of its own: every host name fails to resolve, requests go to
// a proxy on a closed local port, and the background services are off.
inline std::vector<std::string> ChromiumOfflineArgs() {
    return {"--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--no-pings",
            "--dns-prefetch-disable", "--disable-breakpad", "--proxy-server=127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--disable-features=OptimizationHints,Translate,MediaRouter,DialMediaRouteProvider,"
            "AutofillServerCommunication,CertificateTransparencyComponentUpdater"};
}

}  // namespace bmtest
