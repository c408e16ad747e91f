// Folders deeper than the longest path the system takes: the scan walks
// them (relative to each folder's descriptor) and accounts for every file
// it selects, listed or named as left out; the writer counts the left-out
// ones, so that a backup of such a tree is never reported complete.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/core/Err_msgs.h"
#include "archive/core/Qblfilescan.h"
#include "archive/writer/Qblzip.h"

using namespace corvaline;

namespace {

// Removes everything below the folder open at Fd, descriptor-relative (the
// paths are too long for path-based removal).
void EmptyFolderAt(int Fd) {
    const int own = ::dup(Fd);
    DIR* d = ::fdopendir(own);
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
        if (::unlinkat(Fd, n.c_str(), 0) == 0) continue;
        const int sub = ::openat(Fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) {
            EmptyFolderAt(sub);
            ::close(sub);
        }
        ::unlinkat(Fd, n.c_str(), AT_REMOVEDIR);
    }
}

// A folder with one shortcut per level, Levels levels of 240-character
// folder names deep, so that the deepest paths are longer than PATH_MAX.
struct DeepTree {
    std::string Root;  // with a trailing "/"
    int Files = 0;
    int TooLong = 0;  // files whose path is PATH_MAX or longer

    explicit DeepTree(int Levels) {
        char tmpl[] = "/tmp/cvdeepXXXXXX";
        Root = std::string(::mkdtemp(tmpl)) + "/";
        int fd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string path = Root;
        for (int level = 0; level < Levels && fd >= 0; ++level) {
            const std::string file = "f" + std::to_string(level) + ".url";
            const int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (f >= 0) {
                const std::string body = "[InternetShortcut]\r\nURL=http://example.com/" + file + "\r\n";
                EXPECT_EQ(::write(f, body.data(), body.size()), static_cast<ssize_t>(body.size()));
                ::close(f);
                ++Files;
                TooLong += path.size() + file.size() >= PATH_MAX;
            }
            const std::string folder = "L" + std::to_string(level) + std::string(240, 'x');
            ::mkdirat(fd, folder.c_str(), 0755);
            const int next = ::openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            path += folder + "/";
        }
        if (fd >= 0) ::close(fd);
    }
    ~DeepTree() {
        const int fd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            EmptyFolderAt(fd);
            ::close(fd);
        }
        ::rmdir(Root.c_str());
    }
};

}  // namespace

TEST(FileScanLongPaths, EveryFileIsListedOrNamedAsLeftOut) {
    DeepTree tree(20);
    ASSERT_EQ(tree.Files, 20);
    ASSERT_GT(tree.TooLong, 0);
    TQblFileScan scan;
    TStringList spec;
    spec.Add(tree.Root + "*.url");
    scan.SetFileSpec(spec);
    scan.SetRecurseDirs(true);
    std::vector<std::string> leftOut;
    scan.OnScanError = [&](TComponent*, const std::string& path, int err) {
        EXPECT_EQ(err, ENAMETOOLONG) << path;
        EXPECT_GE(path.size(), static_cast<size_t>(PATH_MAX));
        leftOut.push_back(path);
    };
    scan.Scan();
    EXPECT_EQ(scan.FilesList().Count(), tree.Files - tree.TooLong);
    EXPECT_EQ(static_cast<int>(leftOut.size()), tree.TooLong);
    for (int i = 0; i < scan.FilesList().Count(); ++i) {
        const TFileObject& f = scan.FilesList()[i];
        EXPECT_LT(f.Directory.size() + f.FileName.size(), static_cast<size_t>(PATH_MAX));
    }
}

TEST(FileScanLongPaths, WriterCountsTheFilesLeftOut) {
    DeepTree tree(20);
    char tmpl[] = "/tmp/cvdeepzipXXXXXX";
    const std::string out = std::string(::mkdtemp(tmpl)) + "/out.zip";
    TZip z(nullptr);
    z.SetArchiveFile(out);
    z.SetRecurseDirs(true);
    z.FileSpec().Add(tree.Root + "*.url");
    std::vector<std::string> errors;
    z.OnError = [&](TComponent*, const std::string& f, const std::string&, const std::string&, int code) {
        EXPECT_EQ(code, ecOpenError);
        errors.push_back(f);
    };
    EXPECT_EQ(z.Compress(), tree.Files - tree.TooLong);
    EXPECT_EQ(z.SkippedCount(), tree.TooLong);
    EXPECT_EQ(static_cast<int>(errors.size()), tree.TooLong);
    ::unlink(out.c_str());
    ::rmdir(out.substr(0, out.size() - 8).c_str());
}
