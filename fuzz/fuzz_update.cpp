// An arbitrary byte string as an existing archive, then an update: the
// writer adds (or, for one input in four, deletes) entries. Nothing may
// crash, leak, or grow without bound; a refused or failed update leaves the
// archive byte for byte as it was; no working file is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/writer/Qblzip.h"

using namespace corvaline;

namespace {

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "update fault: %s\n", why);
    std::abort();
}

// The scratch folder (in memory when /dev/shm is there) with the archive
// and one source folder of two small files; removed at exit.
char gFolder[64];
std::string gArchive, gSource;

void RemoveScratch() {
    ::unlink(gArchive.c_str());
    ::unlink((gSource + "/new.url").c_str());
    ::unlink((gSource + "/a.url").c_str());
    ::rmdir(gSource.c_str());
    ::rmdir(gFolder);
}

void Prepare() {
    if (gFolder[0]) return;
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gFolder, sizeof gFolder, "%s/corvaline-fuzzup-XXXXXX", base);
    if (!::mkdtemp(gFolder)) Fail("no scratch folder");
    gArchive = std::string(gFolder) + "/a.zip";
    gSource = std::string(gFolder) + "/src";
    ::mkdir(gSource.c_str(), 0700);
    for (const char* name : {"/new.url", "/a.url"}) {
        FILE* f = std::fopen((gSource + name).c_str(), "wb");
        if (!f) Fail("no source file");
        std::fputs("[InternetShortcut]\r\nURL=http://example.invalid/\r\n", f);
        std::fclose(f);
    }
    std::atexit(RemoveScratch);
}

std::string ReadArchiveBytes() {
    std::string s;
    FILE* f = std::fopen(gArchive.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Names in the scratch folder besides ".", "..", the archive and src.
int StrayFiles() {
    int n = 0;
    if (DIR* d = ::opendir(gFolder)) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "a.zip" && name != "src") ++n;
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Prepare();
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        FILE* f = std::fopen(gArchive.c_str(), "wb");
        if (!f) Fail("cannot write the archive");
        if (size > 0 && std::fwrite(data, 1, size, f) != size) Fail("short write");
        std::fclose(f);
    }
    {
        TZip zip(nullptr);
        zip.SetArchiveFile(gArchive);
        zip.SetThreads(1);
        const bool remove = size > 0 && (data[0] & 3) == 0;
        if (remove) {
            zip.SetSwitch(swDelete);
            zip.FileSpec().Add("*.url");
        } else {
            zip.FileSpec().Add(gSource + "/*");
            zip.SetPassword(size > 1 && (data[1] & 1) ? "pw" : "");
        }
        zip.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t,
                               int64_t, uint32_t, uint32_t, bool& Replace) { Replace = true; };
        zip.OnRenameDupeFile = [](TComponent*, const std::string&, std::string&, bool& Rename) {
            Rename = false;
        };
        const int done = zip.Compress();
        const std::string after = ReadArchiveBytes();
        if (done == 0 && after != input) Fail("a refused or failed update changed the archive");
        // New entries are two small files; kept ones are copied once each.
        if (after.size() > input.size() + 4096) Fail("the archive grew beyond what was added");
    }
    if (StrayFiles() != 0) Fail("a working file was left behind");
    return 0;
}
