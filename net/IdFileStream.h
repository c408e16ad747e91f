// A file stream over a POSIX descriptor, for uploads from and downloads to
// local files.
#pragma once

#include <memory>
#include <string>

#include "platform/Classes.h"

namespace corvaline {

class TIdFileStream : public TStream {
public:
    // Opens an existing file for reading; failure raises EFOpenError with
    // "Cannot open file %s".
    static std::unique_ptr<TIdFileStream> OpenRead(const std::string& path);
    // Creates the file, truncating an existing one; failure raises
    // EFCreateError with "Cannot create file %s".
    static std::unique_ptr<TIdFileStream> Create(const std::string& path);

    ~TIdFileStream() override;
    int64_t Read(void* Buffer, int64_t Count) override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;
    int64_t GetSize() override;
    int Handle() const { return FHandle; }
    // True when path names an existing file that is not a directory.
    static bool Exists(const std::string& path);

    explicit TIdFileStream(int handle) : FHandle(handle) {}

private:
    int FHandle;
};

}  // namespace corvaline
