// An arbitrary byte string as an archive: type detection, the listing and
// extraction of every entry to memory (with a password at hand for
// encrypted entries), then a verify pass. Nothing may crash, leak memory or
// descriptors, grow without bound, or create files.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/reader/Qblunzip.h"
#include "fuzz/scratch_util.h"

using namespace corvaline;

using corvaline::fuzz::CountEntries;

namespace {

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "archive fault: %s\n", why);
    std::abort();
}

// The scratch folder, in memory when /dev/shm is there; removed at exit.
char gFolder[64];
char gArchive[80];

void RemoveScratch() {
    ::unlink(gArchive);
    ::rmdir(gFolder);
}

const char* Folder() {
    if (!gFolder[0]) {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(gFolder, sizeof gFolder, "%s/corvaline-fuzz-XXXXXX", base);
        if (!::mkdtemp(gFolder)) Fail("no scratch folder");
        std::snprintf(gArchive, sizeof gArchive, "%s/a.zip", gFolder);
        std::atexit(RemoveScratch);
    }
    return gFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    Folder();
    const std::string path = gArchive;
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) Fail("cannot write the input");
        ::close(fd);
    }
    const int fdsBefore = CountEntries("/proc/self/fd");
    {
        TUnZip zip;
        zip.SetArchiveFile(path);
        zip.FileSpec().Add("*");
        zip.Passwords().Add("test");
        std::vector<TZipEntryInfo> list;
        const int listed = zip.ListEntries(list);
        if (listed != static_cast<int>(list.size())) Fail("listing count differs from its list");
        const int unreadable = zip.FailedCount();  // selected, but not listable

        TDecompMemoryStream mem;
        const int extracted = zip.ExtractToMemoryStream(mem);
        if (extracted < 0 || mem.Count() < extracted) Fail("more entries extracted than stored");
        // Every selected entry is delivered or failed, never both, never
        // more than were selected.
        if (zip.FailedCount() < 0 || extracted + zip.FailedCount() > listed + unreadable)
            Fail("more entries accounted for than selected");
        for (int i = 0; i < mem.Count(); ++i) {
            if (mem.GetFileOffset(i) < 0 || mem.GetFileSize(i) < 0 ||
                mem.GetFileOffset(i) + mem.GetFileSize(i) > mem.GetSize())
                Fail("an item outside the memory stream");
        }
        zip.ExtractToVerify();
    }
    if (CountEntries("/proc/self/fd") != fdsBefore) Fail("a descriptor leaked");
    if (CountEntries(gFolder) != 3) Fail("a file was created beside the archive");
    return 0;
}
