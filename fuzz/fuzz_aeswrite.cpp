// The writing side of WinZip AES: the input becomes a few files, the
// writer packs them as AES-256 entries (on one thread or several, stored
// or deflated, optionally as an update of an archive made with the
// traditional cipher), and the reader extracts the archive again.
// Input: byte 0 bits 0-1 the writer's threads (0 = 1), bit 2 store only,
// bit 3 first write the archive with the traditional cipher and then
// update it with a changed file; the rest is the files' contents,
// separated by 0xFF bytes (at most 6 files, their sizes as they come,
// empty ones included).
//
// Checked: every file comes back byte for byte with the password; with a
// wrong one no file with contents comes back; every entry with contents
// that the AES pass wrote is an AES entry; nothing leaks or is left beside
// the archive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/reader/Qblunzip.h"
#include "archive/writer/Qblzip.h"
#include "fuzz/scratch_util.h"

using namespace corvaline;

using corvaline::fuzz::CountEntries;

namespace {

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "AES writing fault: %s\n", why);
    std::abort();
}

constexpr int kMaxFiles = 6;
char gFolder[64];
std::string gArchive, gSource;

std::string FileName(int i) { return gSource + "/f" + std::to_string(i) + ".url"; }

void RemoveScratch() {
    ::unlink(gArchive.c_str());
    for (int i = 0; i < kMaxFiles; ++i) ::unlink(FileName(i).c_str());
    ::rmdir(gSource.c_str());
    ::rmdir(gFolder);
}

void Prepare() {
    if (gFolder[0]) return;
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gFolder, sizeof gFolder, "%s/corvaline-aeswfuzz-XXXXXX", base);
    if (!::mkdtemp(gFolder)) Fail("no scratch folder");
    gArchive = std::string(gFolder) + "/a.zip";
    gSource = std::string(gFolder) + "/src";
    ::mkdir(gSource.c_str(), 0700);
    std::atexit(RemoveScratch);
}

void WriteFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Fail("cannot write");
    ::close(fd);
}

int Compress(TZipCipher Cipher, int Threads, bool Store) {
    TZip z;
    z.SetArchiveFile(gArchive);
    z.SetTempDir(gFolder);
    z.FileSpec().Add(gSource + "/*");
    z.SetPassword("secret");
    z.SetCipher(Cipher);
    z.SetThreads(Threads);
    z.SetDeflateType(Store ? dtDeflateS : dtDeflateN);
    z.OnReplaceFile = [](TComponent*, const std::string&, const std::string&, double, double, int64_t, int64_t,
                         uint32_t, uint32_t, bool& Replace) { Replace = true; };
    return z.Compress();
}

// Name -> contents of what the reader extracts with Password.
std::map<std::string, std::string> Extract(const char* Password) {
    std::map<std::string, std::string> out;
    TUnZip u;
    u.SetArchiveFile(gArchive);
    u.FileSpec().Add("*");
    u.Passwords().Add(Password);
    TDecompMemoryStream mem;
    u.ExtractToMemoryStream(mem);
    for (int i = 0; i < mem.Count(); ++i) {
        std::string back(static_cast<size_t>(mem.GetFileSize(i)), '\0');
        mem.Seek(mem.GetFileOffset(i), soBeginning);
        if (mem.Read(back.data(), static_cast<int64_t>(back.size())) != static_cast<int64_t>(back.size()))
            Fail("a short entry in memory");
        out[mem.GetFileName(i)] = back;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    Prepare();
    const int threads = (data[0] & 3) ? (data[0] & 3) : 1;
    const bool store = data[0] & 4, update = data[0] & 8;
    std::vector<std::string> files(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] != 0xFF) {
            files.back() += static_cast<char>(data[i]);
        } else if (files.size() < kMaxFiles) {
            files.emplace_back();
        }
    }
    for (int i = 0; i < kMaxFiles; ++i) ::unlink(FileName(i).c_str());
    ::unlink(gArchive.c_str());
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < files.size(); ++i) {
        WriteFile(FileName(static_cast<int>(i)), files[i]);
        expected["f" + std::to_string(i) + ".url"] = files[i];
    }

    const int fdsBefore = CountEntries("/proc/self/fd");
    if (update) {
        if (Compress(zcTraditional, 1, store) != static_cast<int>(files.size())) Fail("the first write failed");
        // A changed file (one byte more, so that its size differs) goes in
        // with AES; the others stay as they were.
        files[0] += 'x';
        expected["f0.url"] = files[0];
        WriteFile(FileName(0), files[0]);
        if (Compress(zcAes256, threads, store) != 1) Fail("the update failed");
    } else if (Compress(zcAes256, threads, store) != static_cast<int>(files.size())) {
        Fail("the write failed");
    }
    if (Extract("secret") != expected) Fail("contents differ");
    for (const auto& [name, contents] : Extract("Secret"))
        if (!contents.empty() && (!update || name == "f0.url")) Fail("a wrong password passed an AES entry");
    if (CountEntries("/proc/self/fd") != fdsBefore) Fail("a descriptor leaked");
    if (CountEntries(gFolder) != 4) Fail("a file was left beside the archive");
    return 0;
}
