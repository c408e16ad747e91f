// Real Chromium (Debian's chromium) writes its own Default/Bookmarks: a tiny
// unpacked extension with the "bookmarks" permission, loaded and driven
// through the DevTools pipe, builds a known tree with chrome.bookmarks and
// Browser.close makes Chromium flush the file. Our import of that profile,
// our export read back by Chromium's HTML parser into a fresh profile, and
// our report on a half-written file must all agree with what Chromium wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bookmarks/SafeNames.h"
#include "bookmarks_fixture.h"

using namespace bmtest;
using namespace shelltest;
using nlohmann::json;
using Lines = std::set<std::string>;

namespace {

const char* kChromium = "/usr/lib/chromium/chromium";
// Every browser run is stopped after this long, whatever state it is in.
constexpr auto kBrowserLimit = std::chrono::seconds(20);

// One headless Chromium on a scratch user-data-dir, spoken to over the
// DevTools pipe: commands go in on its fd 3, replies and events come out of
// its fd 4, each message JSON ending in a NUL byte. The browser runs in a
// process group of its own so that it and its helpers are killed together
// when it overruns its time or the test fails half-way.
class ChromiumPipe {
public:
    ChromiumPipe(const fs::path& userData, const fs::path& home, const fs::path& log)
        : Deadline(std::chrono::steady_clock::now() + kBrowserLimit), UserData(userData.string()) {
        int toBrowser[2], fromBrowser[2];
        if (pipe2(toBrowser, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
            close(toBrowser[0]);
            close(toBrowser[1]);
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> args = {kChromium, "--headless=new", "--user-data-dir=" + userData.string(),
                                         "--remote-debugging-pipe", "--enable-unsafe-extension-debugging",
                                         "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                         "--password-store=basic"};
        // No connection and no DNS look-up from the test browser.
        for (const std::string& a : ChromiumOfflineArgs()) args.push_back(a);
        args.push_back("about:blank");
        if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Pid = fork();
        if (Pid == 0) {
            setpgid(0, 0);
            // Out of the way of 3 and 4 first: the pipes may sit on them.
            const int in = fcntl(toBrowser[0], F_DUPFD, 10), out = fcntl(fromBrowser[1], F_DUPFD, 10);
            const int null = open("/dev/null", O_RDONLY);
            if (in < 0 || out < 0 || null < 0 || logFd < 0 || dup2(null, 0) < 0 || dup2(logFd, 1) < 0 ||
                dup2(logFd, 2) < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0)
                _exit(126);
            execve(kChromium, argv.data(), envp.data());
            _exit(127);
        }
        if (logFd >= 0) close(logFd);
        close(toBrowser[0]);
        close(fromBrowser[1]);
        ToBrowser = toBrowser[1];
        FromBrowser = fromBrowser[0];
        if (Pid < 0) {
            Stop();
            throw std::runtime_error("fork failed");
        }
        setpgid(Pid, Pid);
        Group = Pid;
    }
    ~ChromiumPipe() { Stop(); }

    // Sends a command and waits for its reply (events in between are
    // dropped); throws on an error reply, a closed pipe or the time limit.
    json Call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
        const int id = ++LastId;
        json msg = {{"id", id}, {"method", method}, {"params", params}};
        if (!session.empty()) msg["sessionId"] = session;
        const std::string text = msg.dump() + '\0';
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(ToBrowser, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(method + ": the browser closed its pipe");
            done += static_cast<size_t>(n);
        }
        for (;;) {
            const size_t end = Buffer.find('\0');
            if (end != std::string::npos) {
                json reply = json::parse(Buffer.substr(0, end));
                Buffer.erase(0, end + 1);
                if (!reply.contains("id") || reply["id"] != id) continue;
                if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
                return reply["result"];
            }
            ReadMore(method);
        }
    }

    // Browser.close, then waits for a clean exit; returns the exit status
    // (-1 when it had to be killed).
    int Close() {
        try {
            Call("Browser.close");
        } catch (const std::exception&) {
            // The pipe may close before the reply comes; the exit status tells.
        }
        while (std::chrono::steady_clock::now() < Deadline) {
            int status = 0;
            const pid_t r = waitpid(Pid, &status, WNOHANG);
            if (r == Pid) {
                Pid = -1;
                Stop();
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Stop();
        return -1;
    }

private:
    void ReadMore(const std::string& method) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error(method + ": no reply within the browser's time limit");
        pollfd p = {FromBrowser, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) return;
        if (r <= 0) throw std::runtime_error(method + ": no reply within the browser's time limit");
        char buf[65536];
        const ssize_t n = read(FromBrowser, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) throw std::runtime_error(method + ": the browser closed its pipe");
        Buffer.append(buf, static_cast<size_t>(n));
    }

    void Stop() {
        if (ToBrowser >= 0) close(ToBrowser);
        if (FromBrowser >= 0) close(FromBrowser);
        ToBrowser = FromBrowser = -1;
        if (Pid > 0) {
            kill(-Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
            Pid = -1;
        }
        // Helpers left in the group after the browser itself has gone.
        if (Group > 0) kill(-Group, SIGKILL);
        // The crash handler runs in a group of its own; it is known by our
        // scratch folder on its command line.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = ReadFile(e.path() / "cmdline");
            for (char& c : cmdline)
                if (c == '\0') c = ' ';
            if (cmdline.rfind("/usr/lib/chromium/", 0) == 0 && Contains(cmdline, UserData))
                kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
    }

    std::chrono::steady_clock::time_point Deadline;
    std::string UserData;
    pid_t Pid = -1;
    pid_t Group = -1;
    int ToBrowser = -1, FromBrowser = -1;
    int LastId = 0;
    std::string Buffer;
};

// One bookmark of the test tree: the folders from the root ("Bookmarks bar"
// or "Other bookmarks") down, its title and its URL.
struct TItem {
    std::vector<std::string> Folders;
    std::string Title, Url;
};

const std::vector<TItem> kItems = {
    {{"Bookmarks bar"}, "Debian", "https://www.debian.org/"},
    {{"Bookmarks bar", "Reading"}, "LWN & more", "https://lwn.net/?a=1&b=2"},
    {{"Bookmarks bar", "Reading", "Deeper ✓ ünï"}, "Ünïcödé ✓", "https://deep.example/%C3%A9"},
    {{"Bookmarks bar", "Reading", "Deeper ✓ ünï"}, "<b>a/b: c?</b>", "https://tags.example/?q=%3Cb%3E"},
    {{"Bookmarks bar"}, "Same", "https://same.example/1"},
    {{"Bookmarks bar"}, "Same", "https://same.example/2"},
    {{"Other bookmarks"}, "", "https://empty.example/path"},
    {{"Other bookmarks", "Folder \"quoted\" & <tags>"}, "CON", "https://con.example/"},
};

// Runs in an extension page: creates `items` below the permanent folders.
const char* kCreateJs = R"((async (items) => {
  const [root] = await chrome.bookmarks.getTree();
  const ids = {};
  ids['\u0000' + root.children[0].title] = root.children[0].id;
  ids['\u0000' + root.children[1].title] = root.children[1].id;
  for (const it of items) {
    let key = '';
    for (const name of it.folders) {
      const k = key + '\u0000' + name;
      if (!(k in ids)) ids[k] = (await chrome.bookmarks.create({parentId: ids[key], title: name})).id;
      key = k;
    }
    await chrome.bookmarks.create({parentId: ids[key], title: it.title, url: it.url});
  }
  return 'done';
}))";

// Runs in an extension page: Chromium's HTML parser reads the bookmark file
// shipped in the extension and its folders and links are created below
// "Other bookmarks/Imported" (folder <DL>s inside or right after their <DT>).
const char* kImportHtmlJs = R"((async () => {
  const text = await (await fetch('export.html')).text();
  const doc = new DOMParser().parseFromString(text, 'text/html');
  const [root] = await chrome.bookmarks.getTree();
  const top = await chrome.bookmarks.create({parentId: root.children[1].id, title: 'Imported'});
  let count = 0;
  const walk = async (dl, parentId) => {
    for (const dt of dl.children) {
      if (dt.tagName !== 'DT') continue;
      const a = dt.querySelector(':scope > a');
      const h3 = dt.querySelector(':scope > h3');
      if (a) {
        await chrome.bookmarks.create({parentId, title: a.textContent, url: a.getAttribute('href')});
        ++count;
      } else if (h3) {
        const f = await chrome.bookmarks.create({parentId, title: h3.textContent});
        let sub = dt.querySelector(':scope > dl');
        if (!sub && dt.nextElementSibling && dt.nextElementSibling.tagName === 'DL') sub = dt.nextElementSibling;
        if (sub) await walk(sub, f.id);
      }
    }
  };
  await walk(doc.querySelector('dl'), top.id);
  return count;
})())";

// Runs in an extension page: the tree as Chromium holds it, one
// "folder/sub/Title -> URL" line per bookmark, in Chromium's order.
const char* kTreeJs = R"((async () => {
  const [root] = await chrome.bookmarks.getTree();
  const out = [];
  const walk = (n, prefix) => {
    if (n.url !== undefined) { out.push(prefix + n.title + ' -> ' + n.url); return; }
    for (const c of n.children || []) walk(c, prefix + n.title + '/');
  };
  for (const r of root.children) walk(r, '');
  return out;
})())";

// Prints "ok" when a Bookmarks file's checksum is the MD5 over every node in
// file order: id, title in UTF-16, then "folder", or "url" and the URL.
const char* kChecksumPy = R"(import hashlib, json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
m = hashlib.md5()
def walk(n):
    m.update(n['id'].encode()); m.update(n['name'].encode('utf-16-le'))
    if n['type'] == 'url': m.update(b'url'); m.update(n['url'].encode())
    else:
        m.update(b'folder')
        for c in n.get('children', []): walk(c)
for r in ('bookmark_bar', 'other', 'synced'): walk(d['roots'][r])
print('ok' if m.hexdigest() == d['checksum'] else 'bad ' + m.hexdigest() + ' ' + d['checksum'])
)";

// "folder/sub/Title -> URL" lines of a Chromium Bookmarks file, read here
// with the JSON library alone.
void JsonLines(const json& node, const std::string& prefix, Lines& out) {
    if (node.value("type", "") == "url") {
        out.insert(prefix + node.value("name", "") + " -> " + node.value("url", ""));
        return;
    }
    const std::string path = prefix + node.value("name", "") + "/";
    if (node.contains("children"))
        for (const json& c : node["children"]) JsonLines(c, path, out);
}
Lines JsonLines(const fs::path& bookmarksFile) {
    const json doc = json::parse(ReadFile(bookmarksFile));
    Lines out;
    for (const char* root : {"bookmark_bar", "other", "synced"})
        if (doc["roots"].contains(root)) JsonLines(doc["roots"][root], "", out);
    return out;
}

// "folder/sub -> URL": the title cut off, for comparing where bookmarks are.
Lines FolderLines(const Lines& lines) {
    Lines out;
    for (const std::string& l : lines) {
        const size_t arrow = l.find(" -> ");
        const size_t slash = l.rfind('/', arrow);
        out.insert(l.substr(0, slash) + l.substr(arrow));
    }
    return out;
}

class ChromiumTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (Debian's chromium; scripts/setup installs it)";
        signal(SIGPIPE, SIG_IGN);  // a browser that dies must not take the test with it
        fs::create_directories(Root / "home");
        WriteFile(Root / "ext/manifest.json",
                  R"({"manifest_version": 3, "name": "corvaline bookmarks test", "version": "1.0",)"
                  R"( "permissions": ["bookmarks"]})");
        WriteFile(Root / "ext/page.html", "<!DOCTYPE html><html><body>bookmarks test</body></html>\n");
    }

    // Starts Chromium on `userData`, loads the extension, opens its page and
    // evaluates `expression` there; returns its value. The browser is closed
    // with Browser.close so that it writes Default/Bookmarks.
    json RunInExtension(const fs::path& userData, const std::string& expression, const std::string& logName) {
        fs::create_directories(userData);
        const fs::path log = Root / logName;
        json value;
        ChromiumPipe browser(userData, Root / "home", log);
        try {
            const std::string ext = browser.Call("Extensions.loadUnpacked", {{"path", (Root / "ext").string()}})["id"];
            const std::string target =
                browser.Call("Target.createTarget", {{"url", "chrome-extension://" + ext + "/page.html"}})["targetId"];
            const std::string session =
                browser.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
            // The new tab starts on about:blank; the API appears once the
            // extension page has loaded.
            for (;;) {
                json r = browser.Call("Runtime.evaluate",
                                      {{"expression", "typeof chrome === 'object' && typeof chrome.bookmarks"},
                                       {"returnByValue", true}},
                                      session);
                if (r["result"].value("value", json()) == "object") break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            json r = browser.Call(
                "Runtime.evaluate",
                {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
            if (r.contains("exceptionDetails")) throw std::runtime_error("script failed: " + r["exceptionDetails"].dump());
            value = r["result"]["value"];
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << ReadFile(log);
            return json();
        }
        const int status = browser.Close();
        EXPECT_EQ(status, 0) << "Chromium's exit after Browser.close\n" << ReadFile(log);
        return value;
    }

    RunResult CliWithHome(const std::string& args) {
        return Sh("env -u XDG_CONFIG_HOME HOME=" + Quote((Root / "home").string()) + " " + Quote(kCli) + " " +
                  args);
    }
};

}  // namespace

TEST_F(ChromiumTest, ChromiumWritesOurImportReadsOurExportGoesBack) {
    // Chromium's user-data-dir where our import looks for it: ~/.config/chromium.
    const fs::path userData = Root / "home/.config/chromium";
    json items = json::array();
    Lines expectedJson;
    for (const TItem& it : kItems) {
        items.push_back({{"folders", it.Folders}, {"title", it.Title}, {"url", it.Url}});
        std::string path;
        for (const std::string& f : it.Folders) path += f + "/";
        expectedJson.insert(path + it.Title + " -> " + it.Url);
    }
    const json done = RunInExtension(userData, std::string(kCreateJs) + "(" + items.dump() + ")", "a.log");
    ASSERT_EQ(done, "done");
    const fs::path bookmarks = userData / "Default/Bookmarks";
    ASSERT_TRUE(fs::exists(bookmarks)) << "Chromium wrote no Bookmarks file";
    const Lines chromium = JsonLines(bookmarks);
    ASSERT_EQ(chromium, expectedJson) << "Chromium's own Bookmarks file";
    const std::string checksum = kPython + " -c " + Quote(kChecksumPy) + " ";
    EXPECT_EQ(Sh(checksum + Quote(bookmarks.string())).Output, "ok\n") << "the checksum as Chromium computes it";

    // Our import of the profile, found below $HOME like any user's.
    RunResult r = CliWithHome("import --from chromium --into " + Quote((Root / "fav").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "8 bookmarks: 8 written, 0 already there, 0 failed")) << r.Output;
    const Lines disk = DiskLines(Root / "fav");
    EXPECT_EQ(disk, (Lines{"Bookmarks bar/Debian.url -> https://www.debian.org/",
                           "Bookmarks bar/Reading/LWN & more.url -> https://lwn.net/?a=1&b=2",
                           "Bookmarks bar/Reading/Deeper ✓ ünï/Ünïcödé ✓.url -> https://deep.example/%C3%A9",
                           "Bookmarks bar/Reading/Deeper ✓ ünï/_b_a_b_ c___b_.url -> https://tags.example/?q=%3Cb%3E",
                           "Bookmarks bar/Same.url -> https://same.example/1",
                           "Bookmarks bar/Same (2).url -> https://same.example/2",
                           "Other bookmarks/empty.example.url -> https://empty.example/path",
                           "Other bookmarks/Folder _quoted_ & _tags_/CON_.url -> https://con.example/"}));

    // The same folders and URLs as Chromium's file, folder names made safe.
    Lines chromiumSafe;
    for (const TItem& it : kItems) {
        std::string path;
        for (const std::string& f : it.Folders) path += corvaline::bookmarks::SafeStem(f) + "/";
        chromiumSafe.insert(path + "x -> " + it.Url);
    }
    EXPECT_EQ(FolderLines(disk), FolderLines(chromiumSafe));

    // Importing again changes nothing.
    r = CliWithHome("import --from chromium --into " + Quote((Root / "fav").string()));
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "8 bookmarks: 0 written, 8 already there, 0 failed")) << r.Output;

    // Our export, read by Chromium's HTML parser in a fresh profile, gives
    // back Chromium's own tree: folders, titles (not the file names made
    // safe from them) and URLs.
    r = Cli("export " + Quote((Root / "ext/export.html").string()) + " --from " + Quote((Root / "fav").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    const fs::path second = Root / "second";
    const json count = RunInExtension(second, kImportHtmlJs, "b.log");
    ASSERT_EQ(count, 8) << "bookmarks Chromium found in our export";
    Lines back;
    for (const std::string& l : JsonLines(second / "Default/Bookmarks")) {
        const std::string prefix = "Other bookmarks/Imported/";
        ASSERT_EQ(l.rfind(prefix, 0), 0u) << l;
        back.insert(l.substr(prefix.size()));
    }
    EXPECT_EQ(back, expectedJson);

    // export --to chromium into a fresh profile: Chromium takes the file,
    // checksum and all, and holds its own tree again, in its order.
    const fs::path third = Root / "third";
    fs::create_directories(third / "Default");
    WriteFile(third / "Default/Bookmarks", "{}");  // a previous file, kept beside it
    r = Cli("export --to chromium --profile " + Quote((third / "Default").string()) + " --from " +
            Quote((Root / "fav").string()));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(ReadFile(third / "Default/Bookmarks.before-corvaline"), "{}");
    EXPECT_EQ(Sh(checksum + Quote((third / "Default/Bookmarks").string())).Output, "ok\n") << "our checksum";
    std::vector<std::string> ordered;
    for (const TItem& it : kItems) {
        std::string path;
        for (const std::string& f : it.Folders) path += f + "/";
        ordered.push_back(path + it.Title + " -> " + it.Url);
    }
    const json held = RunInExtension(third, kTreeJs, "c.log");
    EXPECT_EQ(held, json(ordered)) << held.dump(1);
}

TEST_F(ChromiumTest, HalfWrittenBookmarksFileIsReportedNotImported) {
    const fs::path userData = Root / "home/.config/chromium";
    json items = json::array();
    for (const TItem& it : kItems) items.push_back({{"folders", it.Folders}, {"title", it.Title}, {"url", it.Url}});
    ASSERT_EQ(RunInExtension(userData, std::string(kCreateJs) + "(" + items.dump() + ")", "a.log"), "done");
    const fs::path bookmarks = userData / "Default/Bookmarks";
    ASSERT_TRUE(fs::exists(bookmarks));
    // A second profile keeps the whole file; Chromium's own is cut mid-write.
    fs::create_directories(userData / "Profile 1");
    fs::copy_file(bookmarks, userData / "Profile 1/Bookmarks");
    fs::resize_file(bookmarks, fs::file_size(bookmarks) / 2);

    // The profile as Chromium names it in Local State ("Your Chromium").
    const std::string name =
        json::parse(ReadFile(userData / "Local State"))["profile"]["info_cache"]["Default"].value("name", "Default");

    RunResult r = CliWithHome("import --from chromium --into " + Quote((Root / "fav").string()));
    EXPECT_EQ(r.Status, 1) << "one profile imported, one failed\n" << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Chromium - " + name + ": " + bookmarks.string() +
                                       ": damaged or half-written (not valid JSON"))
        << r.Output;
    EXPECT_TRUE(Contains(r.Output, "Chromium - Profile 1: 8 bookmarks: 8 written")) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "imported 1 of 2 sources")) << r.Output;
    EXPECT_FALSE(fs::exists(Root / ("fav/Chromium - " + name))) << "nothing written for the damaged profile";
    EXPECT_EQ(DiskLines(Root / "fav/Chromium - Profile 1").size(), 8u);

    // With the damaged profile alone nothing is imported, and the exit status says so.
    fs::remove_all(userData / "Profile 1");
    r = CliWithHome("import --from chromium --into " + Quote((Root / "fav2").string()));
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "damaged or half-written")) << r.Output;
    EXPECT_TRUE(!fs::exists(Root / "fav2") || fs::is_empty(Root / "fav2"));
    r = CliWithHome("import --list --from chromium");
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_TRUE(Contains(r.Output, "unreadable: ")) << r.Output;
}
