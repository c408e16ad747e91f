// Generations of a backup archive; see Generations.h.
#include "jobs/Generations.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {
namespace {

bool EndsWithZip(const std::string& s) { return LowerCase(ExtractFileExt(s)) == ".zip"; }

// The folder of a path, "." for a bare name.
std::string FolderOf(const std::string& path) {
    const std::string dir = ExtractFileDir(path);
    return dir.empty() ? "." : dir;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder == ".") return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

int Digits(const std::string& s, size_t from, size_t count) {
    int v = 0;
    for (size_t i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

std::string Stamp(std::time_t t) {
    std::tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

}  // namespace

std::string GenerationBase(const std::string& Archive) {
    return EndsWithZip(Archive) ? Archive.substr(0, Archive.size() - 4) : Archive;
}

std::string GenerationName(const std::string& Archive, std::time_t Time) {
    return GenerationBase(Archive) + "-" + Stamp(Time) + ".zip";
}

bool IsGenerationName(const std::string& FileName, const std::string& Base, std::string* StampOut) {
    // Base "-" YYYYMMDD "-" HHMMSS ".zip"
    const size_t tail = 1 + 8 + 1 + 6 + 4;
    if (Base.empty() || FileName.size() != Base.size() + tail || FileName.compare(0, Base.size(), Base) != 0)
        return false;
    const std::string rest = FileName.substr(Base.size());
    if (rest[0] != '-' || rest[9] != '-' || rest.compare(16, 4, ".zip") != 0) return false;
    for (size_t i : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15})
        if (rest[i] < '0' || rest[i] > '9') return false;
    const int month = Digits(rest, 5, 2), day = Digits(rest, 7, 2);
    const int hour = Digits(rest, 10, 2), minute = Digits(rest, 12, 2), second = Digits(rest, 14, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    if (StampOut) *StampOut = rest.substr(1, 15);
    return true;
}

namespace {

// The local time a stamp names; -1 when it names none.
std::time_t StampTime(const std::string& stamp) {
    std::tm tm{};
    tm.tm_year = Digits(stamp, 0, 4) - 1900;
    tm.tm_mon = Digits(stamp, 4, 2) - 1;
    tm.tm_mday = Digits(stamp, 6, 2);
    tm.tm_hour = Digits(stamp, 9, 2);
    tm.tm_min = Digits(stamp, 11, 2);
    tm.tm_sec = Digits(stamp, 13, 2);
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

std::vector<TGeneration> ListGenerations(const std::string& Archive, std::time_t Now) {
    if (Now == 0) Now = std::time(nullptr);
    std::vector<TGeneration> out;
    const std::string base = GenerationBase(Archive);
    const std::string folder = FolderOf(base), baseName = ExtractFileName(base);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        TGeneration g;
        if (!IsGenerationName(e->d_name, baseName, &g.Stamp)) continue;
        g.Path = Join(folder, e->d_name);
        struct stat st {};
        if (::lstat(g.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A stamp from a clock that was set ahead must not make a stale
        // backup "the newest" for good: the file's own time counts then.
        g.Time = StampTime(g.Stamp);
        if (g.Time < 0 || g.Time > Now + kGenerationStampSlack) {
            g.StampTrusted = false;
            g.Time = st.st_mtime <= Now + kGenerationStampSlack ? st.st_mtime : 0;
        }
        out.push_back(std::move(g));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const TGeneration& a, const TGeneration& b) {
        return a.Time != b.Time ? a.Time < b.Time : a.Stamp < b.Stamp;
    });
    return out;
}

std::string NewGenerationName(const std::string& Archive, std::time_t Now) {
    // The next free second: a second run within the same second must not
    // replace the first one's archive. A day of seconds is plenty. Within
    // the next hour it must also sort after the newest generation, else a
    // gap left by a pruned one would make the new archive look older than
    // the others (and "the newest" would name an older backup); a clock set
    // back further takes the first free name.
    const std::vector<TGeneration> all = ListGenerations(Archive);
    std::string newest;
    for (const TGeneration& g : all)
        if (g.StampTrusted && g.Stamp > newest) newest = g.Stamp;
    std::string firstFree;
    for (std::time_t t = Now; t < Now + 86400; ++t) {
        const std::string name = GenerationName(Archive, t);
        if (Exists(name)) continue;
        if (firstFree.empty()) firstFree = name;
        if (Stamp(t) > newest) return name;
        if (t - Now >= 3600) break;
    }
    return firstFree;
}

std::string LatestBackup(const std::string& Archive) {
    const std::vector<TGeneration> all = ListGenerations(Archive);
    if (!all.empty()) return all.back().Path;
    if (IsRegularFile(Archive)) return Archive;
    if (!EndsWithZip(Archive) && IsRegularFile(Archive + ".zip")) return Archive + ".zip";
    return std::string();
}

std::string LatestGoodBackup(const std::string& Archive, const TArchiveTest& Test,
                             std::vector<std::string>& Skipped) {
    Skipped.clear();
    const std::vector<TGeneration> all = ListGenerations(Archive);
    if (Test)
        for (auto g = all.rbegin(); g != all.rend(); ++g) {
            if (Test(g->Path)) return g->Path;
            Skipped.push_back(g->Path);
        }
    Skipped.clear();  // none tests clean: the newest, as without a test
    return LatestBackup(Archive);
}

std::vector<std::string> PruneGenerations(const std::string& Archive, int Keep, const std::string& KeepPath,
                                          std::vector<std::string>& Errors, const TArchiveTest& Test) {
    std::vector<std::string> deleted;
    if (Keep < 1) return deleted;
    std::vector<TGeneration> all = ListGenerations(Archive);
    // The newest generation that tests clean is never deleted (the one
    // just written is checked by the run itself).
    std::string good;
    if (Test)
        for (auto g = all.rbegin(); g != all.rend() && good.empty(); ++g)
            if (g->Path == KeepPath || Test(g->Path)) good = g->Path;
    // The generation just written and that one count among the kept ones
    // whatever their times say (a clock set back would otherwise make the
    // new one the "oldest").
    std::stable_partition(all.begin(), all.end(),
                          [&](const TGeneration& g) { return g.Path != KeepPath && g.Path != good; });
    const size_t excess = all.size() > static_cast<size_t>(Keep) ? all.size() - Keep : 0;
    for (size_t i = 0; i < excess; ++i) {
        if (all[i].Path == KeepPath || all[i].Path == good) continue;
        if (::unlink(all[i].Path.c_str()) == 0)
            deleted.push_back(all[i].Path);
        else
            Errors.push_back("cannot delete " + all[i].Path + ": " + std::strerror(errno));
    }
    return deleted;
}

std::string SetAsideIncomplete(const std::string& Path, std::string& Error) {
    const std::string stem = Path.size() > 4 ? Path.substr(0, Path.size() - 4) : Path;
    const std::string aside = stem + "-incomplete.zip";
    if (::rename(Path.c_str(), aside.c_str()) == 0) return aside;
    Error = "cannot rename " + Path + ": " + std::strerror(errno);
    return Path;
}

TGenerationRun RunGeneration(const std::string& Archive, int Keep, std::time_t Now,
                             const std::function<bool(const std::string&)>& Write,
                             const std::function<bool(const std::string&)>& Verify,
                             const TArchiveTest& Test) {
    TGenerationRun run;
    run.Path = NewGenerationName(Archive, Now);
    if (run.Path.empty()) {
        run.Errors.push_back("no free generation name for " + Archive);
        return run;
    }
    run.Written = Write(run.Path) && IsRegularFile(run.Path);
    if (!run.Written) {
        run.Errors.push_back("the backup was not written: " + run.Path);
        return run;
    }
    run.Verified = Verify(run.Path);
    if (!run.Verified) {
        // An archive that does not read back is no generation: it must not
        // push a good one out at the next run.
        ::unlink(run.Path.c_str());
        run.Errors.push_back("the new archive failed its check and was removed: " + run.Path);
        return run;
    }
    run.Pruned = PruneGenerations(Archive, Keep, run.Path, run.Errors, Test);
    return run;
}

}  // namespace corvaline
