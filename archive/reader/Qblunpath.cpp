#include "archive/reader/Qblunpath.h"

#include "platform/FileSys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace corvaline {

// ------------------------------------------------------------ stored names

bool qblSplitStoredName(const std::string& Name, bool UseStoredDirs, std::string& Folder,
                        std::string& File) {
    Folder.clear();
    File.clear();
    size_t i = 0;
    // A drive prefix "X:" (a letter and a colon) is dropped; other colons are
    // ordinary characters of a name.
    if (Name.size() >= 2 && Name[1] == ':' &&
        ((Name[0] >= 'A' && Name[0] <= 'Z') || (Name[0] >= 'a' && Name[0] <= 'z')))
        i = 2;
    const bool isFolder = !Name.empty() && Name.back() == '/';
    // Components in order; the last one of a file entry is its name.
    while (i <= Name.size()) {
        size_t j = Name.find('/', i);
        if (j == std::string::npos) j = Name.size();
        const size_t len = j - i;
        const bool dot = len == 1 && Name[i] == '.';
        const bool dots = len == 2 && Name[i] == '.' && Name[i + 1] == '.';
        if (dots) return false;
        if (len > 0 && !dot) {
            if (!File.empty()) {  // the previous component was a folder after all
                if (UseStoredDirs) Folder.append(File).push_back('/');
                File.clear();
            }
            File.assign(Name, i, len);
        }
        i = j + 1;
    }
    if (isFolder && !File.empty()) {
        if (UseStoredDirs) Folder.append(File).push_back('/');
        File.clear();
    }
    return true;
}

// ------------------------------------------------------------ folders

static bool IsBelow(const std::string& path, const std::string& realRoot) {
    // realRoot ends with '/'; the root itself counts as inside.
    if (path.size() + 1 == realRoot.size()) return realRoot.compare(0, path.size(), path) == 0;
    return path.compare(0, realRoot.size(), realRoot) == 0;
}

static std::string RealPathOf(const std::string& path) {
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf)) return {};
    return buf;
}

void TExtractFolders::Reset(const std::string& Root) {
    FRoot = Root;
    if (FRoot.empty() || FRoot.back() != '/') FRoot += '/';
    FRealRoot = RealPathOf(FRoot);
    if (FRealRoot.empty())
        FRealRoot = FRoot;  // not there yet: it will be created as a real folder
    if (FRealRoot.back() != '/') FRealRoot += '/';
    FChecked.clear();
    FExisting.clear();
    FLastChecked.clear();
    FLastCreated.clear();
}

bool TExtractFolders::IsInside(const std::string& RelFolder) {
    if (RelFolder.empty() || RelFolder == FLastChecked) return true;
    if (FChecked.count(RelFolder)) {
        FLastChecked = RelFolder;
        return true;
    }
    size_t pos = 0;
    while ((pos = RelFolder.find('/', pos)) != std::string::npos) {
        ++pos;
        std::string prefix = RelFolder.substr(0, pos);
        if (FChecked.count(prefix)) continue;
        struct stat st;
        const std::string full = FRoot + prefix.substr(0, prefix.size() - 1);  // no '/': not followed
        if (lstat(full.c_str(), &st) != 0) return true;  // the rest is created as real folders
        if (S_ISLNK(st.st_mode)) {
            std::string target = RealPathOf(full);
            if (target.empty() || !IsBelow(target, FRealRoot)) return false;
        }
        FChecked.insert(prefix);
    }
    FLastChecked = RelFolder;
    return true;
}

// Makes the folder Path and, when its parent is missing, every missing
// folder above it. The usual case (the parent exists) is one mkdir.
static bool MakeFolders(std::string Path) {
    while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
    auto made = [&Path] {
        if (mkdir(Path.c_str(), 0777) == 0) return true;
        struct stat st;
        return errno == EEXIST && stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (made()) return true;
    if (errno != ENOENT) return false;
    for (size_t pos = 1; pos < Path.size(); ++pos) {
        if (Path[pos] != '/') continue;
        Path[pos] = '\0';
        const bool ok = mkdir(Path.c_str(), 0777) == 0 || errno == EEXIST;
        Path[pos] = '/';
        if (!ok) return false;
    }
    return made();
}

bool TExtractFolders::Create(const std::string& RelFolder) {
    if (RelFolder == FLastCreated && !FLastCreated.empty()) return true;
    if (FExisting.count(RelFolder)) {
        FLastCreated = RelFolder;
        return true;
    }
    if (!MakeFolders(FRoot + RelFolder)) return false;
    FExisting.insert(RelFolder);
    FChecked.insert(RelFolder);
    FLastCreated = RelFolder;
    return true;
}

// ------------------------------------------------------------ output files

TSafeOutFile::~TSafeOutFile() {
    if (FHandle >= 0) ::close(FHandle);
    if (!FTempPath.empty()) ::unlink(FTempPath.c_str());
}

bool TSafeOutFile::Open(const std::string& Path, uint32_t NewFileMode) {
    FPath = Path;
    FTempPath.clear();
    FExisted = false;
    FModeSet = false;
    struct stat st;
    mode_t mode = 0;
    if (lstat(Path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        // A read-only file is not replaced (the owner cannot write it).
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
            errno = EACCES;
            return false;
        }
        FExisted = true;
        // A truncated file would have kept its permissions; so does the new
        // one. Anything else (a link) is replaced and never followed.
        if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
        return false;
    }
    if (!mode) mode = NewFileMode;
    if (!mode) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    FMode = mode & 0777;
    // Every entry is written aside, in the same folder, and appears under its
    // name only when it passed its check (Commit): a failed entry leaves
    // nothing behind, and an existing file stays as it was. A new file is
    // made with its final permissions (they come with the umask applied);
    // one that replaces a file is made private and gets that file's
    // permissions once, before it is closed (SetMode, or Close with these).
    const size_t slash = Path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : Path.substr(0, slash + 1);
    const mode_t createMode = FExisted ? 0600 : static_cast<mode_t>(FMode);
    std::string temp;
    FHandle = CreateWorkFile(folder, temp, createMode);
    if (FHandle < 0) return false;
    FTempPath = temp;
    FActualMode = createMode;
    return true;
}

int64_t TSafeOutFile::Write(const void* Buffer, int64_t Count) {
    if (FHandle < 0) {
        errno = EBADF;
        return 0;
    }
    const char* p = static_cast<const char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool TSafeOutFile::SetTime(int64_t UnixTime) {
    if (FHandle < 0) return false;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(UnixTime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    return ::futimens(FHandle, ts) == 0;
}

bool TSafeOutFile::SetMode(uint32_t Mode) {
    if (FHandle < 0) return false;
    FModeSet = true;
    if ((Mode & 0777) == FActualMode) return true;
    if (::fchmod(FHandle, static_cast<mode_t>(Mode & 0777)) != 0) return false;
    FActualMode = Mode & 0777;
    return true;
}

bool TSafeOutFile::Close() {
    if (FHandle < 0) return true;
    if (!FModeSet) SetMode(FMode);
    int rc = ::close(FHandle);
    FHandle = -1;
    return rc == 0;
}

bool TSafeOutFile::Commit() {
    Close();
    if (FTempPath.empty()) return false;
    bool ok = ::rename(FTempPath.c_str(), FPath.c_str()) == 0;
    if (!ok) ::unlink(FTempPath.c_str());
    FTempPath.clear();
    return ok;
}

void TSafeOutFile::Discard() {
    Close();
    if (!FTempPath.empty()) ::unlink(FTempPath.c_str());
    FTempPath.clear();
}

}  // namespace corvaline
