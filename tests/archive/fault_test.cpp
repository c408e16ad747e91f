// The archive engine when the machine fails under it or the archive is
// built to exhaust it: a disk that fills while an archive is written or
// extracted, a process killed in the middle of a backup or a restore, and
// archives that declare huge sizes, very deep or very long names, very many
// entries, or a directory that leads back into itself.
//
// Every case runs in a child process, so that a file-size limit, a kill or
// a runaway allocation hits the child only; the parent then looks at what
// is left on disk and at the child's reports, peak memory and run time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "support/reader_util.h"
#include "support/shell_util.h"

using namespace corvaline;
using readertest::Crc;
using readertest::Put16;
using readertest::Put32;
using readertest::RawDeflate;
using readertest::Slurp;
using readertest::Spit;
using readertest::TempDir;

namespace fs = std::filesystem;

namespace {

// ----------------------------------------------------------- child runs

struct TChildRun {
    bool Exited = false;
    int ExitCode = -1;
    int Signal = 0;
    long MaxRssKb = 0;    // the child's peak resident memory
    long StartRssKb = 0;  // what it had from the parent when it started
    double Seconds = 0;
    std::vector<std::string> Lines;  // what the child reported, one line each

    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : Lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool Has(const std::string& line) const {
        return std::find(Lines.begin(), Lines.end(), line) != Lines.end();
    }
};

// The child's end of the report pipe.
int gReportFd = -1;

void Report(const std::string& line) {
    std::string l = line + "\n";
    if (::write(gReportFd, l.data(), l.size()) < 0) ::_exit(90);
}

struct TChildLimits {
    int64_t FileSize = -1;  // RLIMIT_FSIZE in bytes, -1: none
    int Seconds = 120;      // the child is stopped after this long
    // Called in the parent with every line as it arrives; returning true
    // kills the child with SIGKILL at once.
    std::function<bool(const std::string&)> KillWhen;
};

// Runs body() in a forked child and collects its reports, exit and
// resource use. body's result is the child's exit code.
TChildRun RunChild(const std::function<int()>& body, const TChildLimits& limits = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        gReportFd = fds[1];
        if (limits.FileSize >= 0) {
            // A full disk, as the process sees it: writes beyond the limit
            // fail with EFBIG instead of raising SIGXFSZ.
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit rl{static_cast<rlim_t>(limits.FileSize), static_cast<rlim_t>(limits.FileSize)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        ::alarm(static_cast<unsigned>(limits.Seconds));
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        Report("rss-start " + std::to_string(ru.ru_maxrss));
        int code = body();
        ::_exit(code);
    }
    ::close(fds[1]);
    TChildRun run;
    std::string pending;
    char buf[4096];
    bool killed = false;
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("rss-start ", 0) == 0) {
                run.StartRssKb = std::atol(line.c_str() + 10);
                continue;
            }
            run.Lines.push_back(line);
            if (!killed && limits.KillWhen && limits.KillWhen(run.Lines.back())) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    }
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.MaxRssKb = ru.ru_maxrss;
    run.Exited = WIFEXITED(status);
    if (run.Exited) run.ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    return run;
}

// Reports every error of a component as "error <code>".
template <typename C>
void ReportErrors(C& c) {
    c.OnError = [](TComponent*, const std::string&, const std::string&, const std::string&, int code) {
        Report("error " + std::to_string(code));
    };
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Every file and folder below root, relative, with "/" after folders.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        out.push_back(it->is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ------------------------------------------------------------- backups

// A writer set up as the backup command sets it: the two masks under the
// Favorites folder, names relative to it, sub-folders searched.
void SetUpBackup(TZip& zip, const std::string& archive, const std::string& favorites,
                 const std::string& password = "") {
    zip.SetArchiveFile(archive);
    zip.FileSpec().Add(favorites + "/*.lnk");
    zip.FileSpec().Add(favorites + "/*.url");
    zip.SetPassword(password);
    zip.SetStoredDirNames(sdRelative);
    zip.SetRecurseDirs(true);
}

// An extractor set up as the restore command sets it.
void SetUpRestore(TUnZip& unzip, const std::string& archive, const std::string& favorites,
                  const std::string& password = "") {
    unzip.SetArchiveFile(archive);
    if (!password.empty()) unzip.Passwords().Add(password);
    unzip.FileSpec().Clear();
    unzip.FileSpec().Add("*.lnk");
    unzip.FileSpec().Add("*.url");
    unzip.SetUseStoredDirs(true);
    unzip.SetRecurseDirs(true);
    unzip.SetCreateStoredDirs(true);
    unzip.SetExtractDir(favorites);
}

struct Favorites {
    TempDir Dir;
    std::string Root() const { return (Dir.Path / "Favorites").string(); }
    std::string Archive() const { return (Dir.Path / "backup.zip").string(); }
    std::string TmpDir() const { return (Dir.Path / "tmp").string(); }
    void Write(const std::string& rel, const std::string& data) const {
        fs::create_directories((Dir.Path / "Favorites" / rel).parent_path());
        Spit(Dir.Path / "Favorites" / rel, data);
    }
    std::string Read(const std::string& rel) const { return Slurp(Dir.Path / "Favorites" / rel); }

    Favorites() {
        fs::create_directories(TmpDir());
        Write("a.url", "[InternetShortcut]\r\nURL=http://a.example/\r\n");
        Write("Links/b.url", "[InternetShortcut]\r\nURL=http://b.example/\r\n");
        Write("Links/c.lnk", std::string(700, 'L'));
    }

    // Writes the archive in this process and returns its bytes.
    std::string Backup() const {
        TZip zip;
        SetUpBackup(zip, Archive(), Root());
        EXPECT_GT(zip.Compress(), 0);
        return Slurp(Archive());
    }

    // The engine's temporary files left anywhere we look.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> left;
        for (const fs::path& dir : {Dir.Path, fs::path(TmpDir())})
            for (auto& e : fs::directory_iterator(dir)) {
                std::string n = e.path().filename().string();
                if (n != "Favorites" && n != "tmp" && n != "backup.zip") left.push_back(n);
            }
        return left;
    }
};

// Points the child's temporary folder into the test's folder, so that
// temporary files left behind show.
void UseTmpDir(const std::string& dir) { ::setenv("TMPDIR", dir.c_str(), 1); }

}  // namespace

// ------------------------------------------------------------ disk full

TEST(DiskFull, WhileWritingAnArchiveTheOldOneStaysAndNoTemporaryFileIsLeft) {
    Favorites fav;
    const std::string before = fav.Backup();
    // New shortcuts that cannot be compressed: the new archive needs far
    // more room than the limit leaves.
    fav.Write("Links/big.url", RandomBytes(3 << 20, 1));
    fav.Write("more.url", RandomBytes(1 << 20, 2));
    TChildLimits limits;
    limits.FileSize = static_cast<int64_t>(before.size()) + (256 << 10);
    TChildRun run = RunChild(
        [&] {
            UseTmpDir(fav.TmpDir());
            TZip zip;
            SetUpBackup(zip, fav.Archive(), fav.Root());
            ReportErrors(zip);
            Report("result " + std::to_string(zip.Compress()));
            return 0;
        },
        limits);
    ASSERT_TRUE(run.Exited) << "signal " << run.Signal;
    EXPECT_TRUE(run.Has("error " + std::to_string(ecDiskFull))) << ::testing::PrintToString(run.Lines);
    EXPECT_TRUE(run.Has("result 0")) << ::testing::PrintToString(run.Lines);
    EXPECT_EQ(Slurp(fav.Archive()), before);
    EXPECT_EQ(fav.Leftovers(), std::vector<std::string>{});
}

TEST(DiskFull, WhileWritingAFirstArchiveNothingIsLeft) {
    Favorites fav;
    fav.Write("Links/big.url", RandomBytes(2 << 20, 3));
    TChildLimits limits;
    limits.FileSize = 100 << 10;
    TChildRun run = RunChild(
        [&] {
            UseTmpDir(fav.TmpDir());
            TZip zip;
            SetUpBackup(zip, fav.Archive(), fav.Root(), "secret");
            ReportErrors(zip);
            Report("result " + std::to_string(zip.Compress()));
            return 0;
        },
        limits);
    ASSERT_TRUE(run.Exited) << "signal " << run.Signal;
    EXPECT_TRUE(run.Has("error " + std::to_string(ecDiskFull))) << ::testing::PrintToString(run.Lines);
    EXPECT_FALSE(fs::exists(fav.Archive())) << "a partial archive was left";
    EXPECT_EQ(fav.Leftovers(), std::vector<std::string>{});
}

TEST(DiskFull, WhileExtractingNoHalfWrittenFileReplacesAnExistingOne) {
    Favorites fav;
    const std::string oldBig = "[InternetShortcut]\r\nURL=http://old.example/\r\n";
    const std::string newBig = RandomBytes(2 << 20, 4);
    fav.Write("Links/big.url", newBig);
    fav.Write("z.url", RandomBytes(1 << 20, 5));
    fav.Backup();
    // The Favorites folder as it was before: the old version of big.url.
    fav.Write("Links/big.url", oldBig);
    fs::remove(fs::path(fav.Root()) / "z.url");
    const std::vector<std::string> treeBefore = Tree(fav.Root());
    TChildLimits limits;
    limits.FileSize = 256 << 10;
    TChildRun run = RunChild(
        [&] {
            UseTmpDir(fav.TmpDir());
            TUnZip unzip;
            SetUpRestore(unzip, fav.Archive(), fav.Root());
            ReportErrors(unzip);
            Report("result " + std::to_string(unzip.Extract()));
            return 0;
        },
        limits);
    ASSERT_TRUE(run.Exited) << "signal " << run.Signal;
    EXPECT_TRUE(run.Has("error " + std::to_string(ecDiskFull))) << ::testing::PrintToString(run.Lines);
    EXPECT_EQ(fav.Read("Links/big.url"), oldBig) << "the existing file was replaced by a partial one";
    // Only the entry that was new may have appeared (partly, as it failed);
    // no temporary file stays beside the favorites.
    std::vector<std::string> treeAfter = Tree(fav.Root());
    treeAfter.erase(std::remove(treeAfter.begin(), treeAfter.end(), "z.url"), treeAfter.end());
    EXPECT_EQ(treeAfter, treeBefore);
    EXPECT_EQ(fav.Leftovers(), std::vector<std::string>{});
}

// -------------------------------------------------------------- kill -9

TEST(Killed, DuringABackupTheOldArchiveStaysIntact) {
    Favorites fav;
    const std::string before = fav.Backup();
    for (int i = 0; i < 4; ++i) fav.Write("Links/new" + std::to_string(i) + ".url", RandomBytes(3 << 20, 10 + i));
    for (int killAt : {1, 8, 30}) {
        SCOPED_TRACE("killed at progress report " + std::to_string(killAt));
        TChildLimits limits;
        int seen = 0;
        limits.KillWhen = [&](const std::string& line) { return line == "progress" && ++seen == killAt; };
        TChildRun run = RunChild(
            [&] {
                UseTmpDir(fav.TmpDir());
                TZip zip;
                SetUpBackup(zip, fav.Archive(), fav.Root());
                zip.OnProgress = [](TComponent*, uint8_t, uint8_t) { Report("progress"); };
                zip.Compress();
                return 0;
            },
            limits);
        ASSERT_EQ(run.Signal, SIGKILL) << "the backup ended before the kill (" << seen << " reports)";
        EXPECT_EQ(Slurp(fav.Archive()), before);
    }
    // Whatever a killed run left behind, the next backup is complete.
    TZip zip;
    SetUpBackup(zip, fav.Archive(), fav.Root());
    EXPECT_EQ(zip.Compress(), 4);
    TUnZip check;
    check.SetArchiveFile(fav.Archive());
    check.FileSpec().Add("*");
    EXPECT_EQ(check.ExtractToVerify(), 7);
}

TEST(Killed, DuringARestoreExistingFavoritesAreOldOrNewNeverTruncated) {
    Favorites fav;
    std::map<std::string, std::string> oldVersion, newVersion;
    for (int i = 0; i < 5; ++i) {
        const std::string name = (i % 2 ? "Links/f" : "f") + std::to_string(i) + ".url";
        newVersion[name] = RandomBytes((1 << 20) + 1000 * i, 20 + i);
        oldVersion[name] = "[InternetShortcut]\r\nURL=http://old" + std::to_string(i) + ".example/\r\n";
        fav.Write(name, newVersion[name]);
    }
    fav.Backup();
    // The restore reports about 20 times in all (256 KiB blocks): the last
    // kill point stays well inside it.
    for (int killAt : {1, 6, 12}) {
        SCOPED_TRACE("killed at progress report " + std::to_string(killAt));
        for (const auto& [name, data] : oldVersion) fav.Write(name, data);
        TChildLimits limits;
        int seen = 0;
        limits.KillWhen = [&](const std::string& line) { return line == "progress" && ++seen == killAt; };
        TChildRun run = RunChild(
            [&] {
                UseTmpDir(fav.TmpDir());
                TUnZip unzip;
                SetUpRestore(unzip, fav.Archive(), fav.Root());
                unzip.OnProgress = [](TComponent*, uint8_t, uint8_t) { Report("progress"); };
                unzip.Extract();
                return 0;
            },
            limits);
        ASSERT_EQ(run.Signal, SIGKILL) << "the restore ended before the kill (" << seen << " reports)";
        int replaced = 0;
        for (const auto& [name, data] : oldVersion) {
            const std::string now = fav.Read(name);
            EXPECT_TRUE(now == data || now == newVersion[name])
                << name << " is neither version (" << now.size() << " bytes)";
            replaced += now == newVersion[name];
        }
        RecordProperty("replaced_at_" + std::to_string(killAt), replaced);
    }
}

// The same through the commands of corvaline-cli, which run the window's
// backup and restore: the backup builds its archive under a new name beside
// the old one, the restore writes into the live Favorites folder.
namespace {

using shelltest::kCli;

// Runs corvaline-cli with HOME set to `home` and kills it (SIGKILL) as soon
// as `killNow()`, polled every millisecond, says so. Returns true when it
// was killed while still running.
bool RunCliAndKill(const std::string& home, const std::vector<std::string>& args,
                   const std::function<bool()>& killNow) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kCli.c_str(), argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended by itself
        if (killNow()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int RunCli(const std::string& home, const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", (home + "/tmp").c_str(), 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kCli.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The biggest file below `dir`, leaving out the folder `skipDir` and the
// file `except`: where the new archive grows, wherever the writer keeps it.
uintmax_t LargestOtherFile(const fs::path& dir, const fs::path& skipDir, const fs::path& except) {
    uintmax_t best = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        if (it->path() == skipDir) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path() == except || !it->is_regular_file(ec)) continue;
        best = std::max(best, it->file_size(ec));
    }
    return best;
}

}  // namespace

TEST(Killed, TheBackupCommandLeavesTheOldArchive) {
    Favorites fav;  // its folder "Favorites" is $HOME/Favorites for the command
    const std::string home = fav.Dir.Path.string();
    ASSERT_EQ(RunCli(home, {"backup", "-P", "pw", fav.Archive()}), 0);
    const std::string before = Slurp(fav.Archive());
    for (int i = 0; i < 6; ++i) fav.Write("Links/new" + std::to_string(i) + ".url", RandomBytes(4 << 20, 40 + i));
    for (uintmax_t killAtBytes : {uintmax_t{1} << 16, uintmax_t{6} << 20, uintmax_t{20} << 20}) {
        SCOPED_TRACE("killed once the new archive held " + std::to_string(killAtBytes) + " bytes");
        const bool killed = RunCliAndKill(home, {"backup", "-P", "pw", fav.Archive()}, [&] {
            return LargestOtherFile(fav.Dir.Path, fav.Root(), fav.Archive()) >= killAtBytes;
        });
        ASSERT_TRUE(killed) << "the backup ended before it could be killed";
        EXPECT_EQ(Slurp(fav.Archive()), before);
    }
    // Left-overs of the killed runs do not stand in the way of the next one.
    ASSERT_EQ(RunCli(home, {"backup", "-P", "pw", fav.Archive()}), 0);
    TUnZip check;
    check.SetArchiveFile(fav.Archive());
    check.FileSpec().Add("*");
    check.Passwords().Add("pw");
    EXPECT_EQ(check.ExtractToVerify(), 9);
}

TEST(Killed, TheRestoreCommandLeavesEachFavoriteOldOrNew) {
    Favorites fav;
    const std::string home = fav.Dir.Path.string();
    std::map<std::string, std::string> oldVersion, newVersion;
    for (int i = 0; i < 6; ++i) {
        const std::string name = (i % 2 ? "Links/r" : "r") + std::to_string(i) + ".url";
        newVersion[name] = RandomBytes(4 << 20, 60 + i);
        oldVersion[name] = "[InternetShortcut]\r\nURL=http://old" + std::to_string(i) + ".example/\r\n";
        fav.Write(name, newVersion[name]);
    }
    ASSERT_EQ(RunCli(home, {"backup", fav.Archive()}), 0);
    // Kill when the restore has replaced k favorites so far (k = 0: as soon
    // as it writes anything).
    for (int k : {0, 2, 4}) {
        SCOPED_TRACE("killed after " + std::to_string(k) + " favorites were replaced");
        for (const auto& [name, data] : oldVersion) fav.Write(name, data);
        const std::vector<std::string> treeBefore = Tree(fav.Root());
        const bool killed = RunCliAndKill(home, {"restore", fav.Archive()}, [&] {
            int replaced = 0;
            for (const auto& [name, data] : oldVersion) {
                std::error_code ec;
                replaced += fs::file_size(fs::path(fav.Root()) / name, ec) != data.size();
            }
            return replaced > k || (k == 0 && Tree(fav.Root()) != treeBefore);
        });
        ASSERT_TRUE(killed) << "the restore ended before it could be killed";
        for (const auto& [name, data] : oldVersion) {
            const std::string now = fav.Read(name);
            EXPECT_TRUE(now == data || now == newVersion[name])
                << name << " is neither version (" << now.size() << " bytes)";
        }
    }
}

// ------------------------------------------------- resource exhaustion

namespace {

// A hand-made ZIP archive, record by record, for layouts no writer makes.
struct RawEntry {
    std::string Name;
    std::string Packed;        // the bytes after the local header
    uint16_t Method = 8;
    uint32_t Crc = 0;
    uint64_t PackedSize = 0;   // as declared
    uint64_t UnpackedSize = 0; // as declared
    int64_t LocalOffset = -1;  // -1: a local header of its own; else share that one
};

std::string Field64(uint64_t packed, uint64_t unpacked, bool central) {
    std::string f;
    Put16(f, 0x0064);
    Put16(f, central ? 6 : 4);
    Put16(f, static_cast<uint32_t>(packed >> 32));
    Put16(f, static_cast<uint32_t>(unpacked >> 32));
    if (central) Put16(f, 0);
    return f;
}

std::string BuildRaw(std::vector<RawEntry> entries, int64_t endEntries = -1, int64_t endSize = -1) {
    std::string out, central;
    for (RawEntry& e : entries) {
        const bool big = (e.PackedSize | e.UnpackedSize) >> 32;
        if (e.LocalOffset < 0) {
            e.LocalOffset = static_cast<int64_t>(out.size());
            const std::string extra = big ? Field64(e.PackedSize, e.UnpackedSize, false) : "";
            Put32(out, 0x04034B50);
            Put16(out, 20);
            Put16(out, 0);
            Put16(out, e.Method);
            Put32(out, 0x58A16C00u);
            Put32(out, e.Crc);
            Put32(out, static_cast<uint32_t>(e.PackedSize));
            Put32(out, static_cast<uint32_t>(e.UnpackedSize));
            Put16(out, static_cast<uint32_t>(e.Name.size()));
            Put16(out, static_cast<uint32_t>(extra.size()));
            out += e.Name + extra + e.Packed;
        }
        const std::string extra = big ? Field64(e.PackedSize, e.UnpackedSize, true) : "";
        Put32(central, 0x02014B50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, e.Method);
        Put32(central, 0x58A16C00u);
        Put32(central, e.Crc);
        Put32(central, static_cast<uint32_t>(e.PackedSize));
        Put32(central, static_cast<uint32_t>(e.UnpackedSize));
        Put16(central, static_cast<uint32_t>(e.Name.size()));
        Put16(central, static_cast<uint32_t>(extra.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0x20);
        Put32(central, static_cast<uint32_t>(e.LocalOffset));
        central += e.Name + extra;
    }
    const uint32_t count = static_cast<uint32_t>(endEntries < 0 ? entries.size() : endEntries);
    const size_t cdOffset = out.size();
    out += central;
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count & 0xFFFF);
    Put16(out, count & 0xFFFF);
    Put32(out, static_cast<uint32_t>(endSize < 0 ? central.size() : endSize));
    Put32(out, static_cast<uint32_t>(cdOffset));
    Put16(out, 0);
    return out;
}

RawEntry Deflated(const std::string& name, const std::string& data) {
    RawEntry e;
    e.Name = name;
    e.Packed = RawDeflate(data);
    e.Crc = Crc(data);
    e.PackedSize = e.Packed.size();
    e.UnpackedSize = data.size();
    return e;
}

RawEntry Stored(const std::string& name, const std::string& data) {
    RawEntry e = Deflated(name, data);
    e.Method = 0;
    e.Packed = data;
    e.PackedSize = data.size();
    return e;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kMemoryBoundKb = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kMemoryBoundKb = 1024 * 1024;
#else
constexpr long kMemoryBoundKb = 256 * 1024;
#endif
#else
constexpr long kMemoryBoundKb = 256 * 1024;
#endif

struct HostileRun {
    TChildRun Child;
    fs::path Dest;
};

// Lists, verifies, extracts to memory and extracts to disk in a child,
// which reports "list N", "verify N", "memory N", "disk N" and every error.
HostileRun ReadHostile(const TempDir& dir, const std::string& bytes) {
    const fs::path archive = dir.Path / "hostile.zip";
    Spit(archive, bytes);
    HostileRun r;
    r.Dest = dir.Path / "dest";
    fs::create_directories(r.Dest);
    r.Child = RunChild([&] {
        auto make = [&] {
            auto z = std::make_unique<TUnZip>();
            z->SetArchiveFile(archive.string());
            z->FileSpec().Add("*");
            z->SetExtractDir(r.Dest.string());
            ReportErrors(*z);
            return z;
        };
        std::vector<TZipEntryInfo> list;
        Report("list " + std::to_string(make()->ListEntries(list)));
        Report("verify " + std::to_string(make()->ExtractToVerify()));
        {
            TDecompMemoryStream mem;
            Report("memory " + std::to_string(make()->ExtractToMemoryStream(mem)));
        }
        Report("disk " + std::to_string(make()->Extract()));
        return 0;
    });
    return r;
}

// What every hostile archive must leave: a run that ended by itself within
// its time, in bounded memory, with every step reported, and nothing
// written outside the destination.
void ExpectContained(const HostileRun& r, const TempDir& dir) {
    EXPECT_TRUE(r.Child.Exited) << "signal " << r.Child.Signal << " after " << r.Child.Seconds << " s";
    EXPECT_EQ(r.Child.ExitCode, 0);
    // What the run itself took. Generous, as AddressSanitizer keeps freed
    // blocks in quarantine; a buffer sized by a declared size would be far
    // beyond it (and a sanitizer build refuses such a request outright).
    EXPECT_LT(r.Child.MaxRssKb - r.Child.StartRssKb, kMemoryBoundKb) << "peak memory growth";
    for (const char* step : {"list ", "verify ", "memory ", "disk "})
        EXPECT_EQ(r.Child.Count(step), 1) << step << "missing: " << ::testing::PrintToString(r.Child.Lines);
    std::vector<std::string> top;
    for (auto& e : fs::directory_iterator(dir.Path)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"dest", "hostile.zip"}));
}

}  // namespace

TEST(Exhaustion, AnEntryDeclaringATerabyte) {
    const uint64_t tb = uint64_t{1} << 40;
    const std::string data(5000, 'x');
    struct Case {
        const char* Name;
        RawEntry Entry;
        bool Passes;  // the real data are intact (CRC), only the size lies
    };
    RawEntry deflated = Deflated("big.url", data);
    deflated.UnpackedSize = tb;
    RawEntry stored = Stored("big.url", data);
    stored.PackedSize = stored.UnpackedSize = tb;
    const Case cases[] = {{"deflated", deflated, true}, {"stored, packed size too", stored, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        HostileRun r = ReadHostile(dir, BuildRaw({c.Entry}));
        ExpectContained(r, dir);
        EXPECT_TRUE(r.Child.Has("list 1")) << ::testing::PrintToString(r.Child.Lines);
        if (!c.Passes) {
            // A clear report: the entry fails its check, nothing counts it
            // as good.
            EXPECT_TRUE(r.Child.Has("verify 0") || r.Child.Count("error ") > 0)
                << ::testing::PrintToString(r.Child.Lines);
            EXPECT_GE(r.Child.Count("error "), 1) << ::testing::PrintToString(r.Child.Lines);
        }
        // Whatever was written is the real data or bytes of the archive,
        // not a terabyte.
        const uintmax_t bound = std::max<uintmax_t>(data.size(), fs::file_size(dir.Path / "hostile.zip"));
        for (auto& e : fs::recursive_directory_iterator(r.Dest)) {
            if (e.is_regular_file()) {
                EXPECT_LE(e.file_size(), bound);
            }
        }
    }
}

TEST(Exhaustion, DeepAndLongNames) {
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "d/";
    std::string deepLong;
    for (int i = 0; i < 1000; ++i) deepLong += "folder" + std::to_string(i) + "/";
    const struct {
        const char* Name;
        std::string Stored;
    } cases[] = {
        {"1,000 folder levels", deep + "x.url"},
        {"1,000 levels beyond the system's path limit", deepLong + "x.url"},
        {"a name of 65,535 bytes", std::string(65535, 'n')},
        {"65,535 bytes of separators", std::string(65535, '/')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        HostileRun r = ReadHostile(dir, BuildRaw({Deflated(c.Stored, "deep"), Deflated("ok.url", "fine")}));
        ExpectContained(r, dir);
        EXPECT_TRUE(r.Child.Has("list 2")) << ::testing::PrintToString(r.Child.Lines);
        // The ordinary entry beside it is not harmed.
        EXPECT_EQ(Slurp(r.Dest / "ok.url"), "fine");
    }
}

TEST(Exhaustion, AHundredThousandTinyEntries) {
    std::vector<RawEntry> entries;
    entries.reserve(100000);
    for (int i = 0; i < 100000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d.url", i);
        entries.push_back(Stored(name, std::string(1, static_cast<char>('a' + i % 26))));
    }
    // The entry count of the end record wraps at 65,536, as 16 bits hold
    // no more; the directory's size still tells where it ends.
    TempDir dir;
    HostileRun r = ReadHostile(dir, BuildRaw(entries));
    ExpectContained(r, dir);
    EXPECT_TRUE(r.Child.Has("list 100000")) << ::testing::PrintToString(r.Child.Lines);
    EXPECT_TRUE(r.Child.Has("verify 100000"));
    EXPECT_EQ(Slurp(r.Dest / "f099999.url"), std::string(1, 'a' + 99999 % 26));
}

TEST(Exhaustion, ADirectoryThatLeadsBackIntoItself) {
    const RawEntry one = Deflated("a.url", "the only entry");
    const std::string plain = BuildRaw({one});
    const size_t endAt = plain.size() - 22;
    struct Case {
        const char* Name;
        std::string Bytes;
    };
    std::vector<Case> cases;
    // The end record claims the most entries and a directory running far
    // past the end of the file.
    cases.push_back({"endless count and size", BuildRaw({one}, 65535, 0x7FFFFFFF)});
    {
        // The directory starts at the end record itself.
        std::string b = plain;
        uint32_t at = static_cast<uint32_t>(endAt);
        std::memcpy(&b[endAt + 16], &at, 4);
        cases.push_back({"directory offset at the end record", b});
    }
    {
        // The directory's offset points back at the start of the file,
        // where the local header of its first entry stands.
        std::string b = plain;
        std::memset(&b[endAt + 16], 0, 4);
        cases.push_back({"directory offset at the first local header", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        HostileRun r = ReadHostile(dir, c.Bytes);
        ExpectContained(r, dir);
    }
}

// Many directory records that all point at one local header ("overlapping
// entries"): a few kilobytes of archive that would expand to gigabytes,
// entry after entry, writing the same file 2,000 times. Only the first
// entry may be read; the others are reported.
TEST(Exhaustion, EntriesThatShareOneLocalHeader) {
    RawEntry first = Deflated("a.url", std::string(4 << 20, '\0'));
    std::vector<RawEntry> entries{first};
    for (int i = 1; i < 2000; ++i) {
        RawEntry e = first;
        e.Name = "a" + std::to_string(i) + ".url";
        e.LocalOffset = 0;
        entries.push_back(e);
    }
    TempDir dir;
    HostileRun r = ReadHostile(dir, BuildRaw(entries));
    ExpectContained(r, dir);
    EXPECT_GE(r.Child.Count("error "), 1) << "the overlap is not reported";
    for (const char* line : {"verify 1", "memory 1", "disk 1"})
        EXPECT_TRUE(r.Child.Has(line)) << line << ": " << ::testing::PrintToString(r.Child.Lines);
    std::vector<std::string> written;
    for (auto& e : fs::recursive_directory_iterator(r.Dest)) written.push_back(e.path().filename().string());
    EXPECT_EQ(written, std::vector<std::string>{"a.url"});
}
