/*
 * Wraps a POSIX file descriptor as a TStream. OpenRead opens an existing file that is not a
 * directory, and Create creates or empties a file for reading and writing; both pass the
 * descriptor to the stream, which closes it when destroyed. Read and Write retry on EINTR and loop
 * until Count bytes are moved or the file stops them.
 */
#include "net/IdFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvaline {

std::unique_ptr<TIdFileStream> TIdFileStream::OpenRead(const std::string& path) {
    int fd;
    do {
        // An open interrupted by a signal is retried rather than reported as a failure.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    struct stat st {};
    // Opening a directory read-only can succeed, so fstat rejects it here, and a failed fstat is
    // handled the same way: both close the descriptor and raise EFOpenError.
    if (fd != -1 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd == -1) throw EFOpenError("Cannot open file " + path);
    return std::make_unique<TIdFileStream>(fd);
}

std::unique_ptr<TIdFileStream> TIdFileStream::Create(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) throw EFCreateError("Cannot create file " + path);
    return std::make_unique<TIdFileStream>(fd);
}

TIdFileStream::~TIdFileStream() {
    if (FHandle != -1) ::close(FHandle);
}

int64_t TIdFileStream::Read(void* Buffer, int64_t Count) {
    auto* p = static_cast<char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t n = ::read(FHandle, p + done, static_cast<size_t>(Count - done));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw EReadError();
        // End of file returns a short count: asking for 10 bytes with 4 left returns 4.
        if (n == 0) break;
        done += n;
    }
    return done;
}

int64_t TIdFileStream::Write(const void* Buffer, int64_t Count) {
    auto* p = static_cast<const char*>(Buffer);
    int64_t done = 0;
    while (done < Count) {
        ssize_t n = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
        if (n == -1 && errno == EINTR) continue;
        // Any failure other than EINTR raises nothing; the caller sees only the count written so
        // far.
        if (n <= 0) break;
        done += n;
    }
    return done;
}

int64_t TIdFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    // Any origin other than soBeginning or soCurrent seeks from the end.
    int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
    if (r == -1) throw EStreamError("Stream seek error");
    return r;
}

void TIdFileStream::SetSize(int64_t NewSize) {
    if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) throw EWriteError();
}

int64_t TIdFileStream::GetSize() {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) throw EStreamError("Stream size error");
    return st.st_size;
}

bool TIdFileStream::Exists(const std::string& path) {
    struct stat st {};
    // False for directories and for paths stat cannot reach.
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace corvaline
