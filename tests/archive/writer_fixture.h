// Small helpers of the writer tests: a temporary folder, files, and a
// reader of the records an archive holds (independent of the writer).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/format/Qblziprec.h"

namespace writer_test {

namespace fs = std::filesystem;

// Owns a unique folder under /tmp for one test and deletes the whole tree when it goes out of
// scope; every helper returns absolute paths built on Root.
struct TempDir {
    std::string Root;  // with a trailing "/"
    TempDir() {
        char tmpl[] = "/tmp/cvzipXXXXXX";
        // mkdtemp replaces the six X's of the buffer in place with a unique suffix and creates the
        // folder with mode 0700.
        Root = std::string(mkdtemp(tmpl)) + "/";
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // Copying is deleted so that only one object removes the folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& rel) const { return Root + rel; }
    std::string Write(const std::string& rel, const std::string& data) const {
        // Missing parent folders are created first; the temporary stream truncates any old file
        // and is closed at the end of the statement, so the file is complete when its path is
        // returned.
        fs::create_directories(fs::path(Root + rel).parent_path());
        std::ofstream(Root + rel, std::ios::binary) << data;
        return Root + rel;
    }
    std::string Mkdir(const std::string& rel) const {
        fs::create_directories(Root + rel);
        return Root + rel;
    }
};

inline std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string RandomBytes(size_t n, unsigned seed = 1) {
    // A fixed seed makes the bytes the same on every run, and different seeds give different
    // contents; each byte keeps the low 8 bits of one 32-bit draw.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// One entry as its central and local records say.
struct TEntry {
    std::string Name;  // raw bytes
    corvaline::TCentralFileHeader Central;
    corvaline::TLocalFileHeader Local;
    std::string CentralExtra, LocalExtra, Comment;
    // Copied from the central record's RelativeOffset; it is where the local header starts.
    int64_t LocalOffset = 0;
};

struct TArchive {
    std::vector<TEntry> Entries;
    corvaline::TEndOfCentralDir End{};
    bool Is64 = false;
    uint64_t CentralOffset = 0;
    std::string Comment;
    bool Ok = false;
};

// Little-endian: the bytes 0x50 0x4B at p give 0x4B50.
inline uint16_t Le16(const std::string& s, size_t p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[p]) | (static_cast<uint8_t>(s[p + 1]) << 8));
}
inline uint32_t Le32(const std::string& s, size_t p) { return Le16(s, p) | (uint32_t{Le16(s, p + 2)} << 16); }

// Reads an archive the plain way: end record (22-byte or the engine's
// 26-byte form) searched from the end, then every central record and the
// local header it points at. Only for archives small enough to load.
inline TArchive ReadArchive(const std::string& path) {
    using namespace corvaline;
    TArchive a;
    const std::string d = ReadAll(path);
    if (d.size() < 22) return a;
    size_t e = std::string::npos;
    // Tries every start where a 22-byte record still fits, from the last one down to 0, and keeps
    // the match nearest the end; the i-- > 0 test stops at 0 without unsigned wraparound.
    for (size_t i = d.size() - 22 + 1; i-- > 0;) {
        uint32_t sig = Le32(d, i);
        if (sig == END_OF_CENTRAL_DIR_SIGNATURE || sig == END_OF_CENTRAL_DIR64_SIGNATURE) {
            e = i;
            break;
        }
    }
    if (e == std::string::npos) return a;
    a.Is64 = Le32(d, e) == END_OF_CENTRAL_DIR64_SIGNATURE;
    // The entry count is read at offset 10 in both record forms.
    uint16_t count = Le16(d, e + 10);
    uint16_t clen;
    if (a.Is64) {
        auto e64 = TEndOfCentralDir64::Unpack(reinterpret_cast<const uint8_t*>(d.data() + e));
        a.CentralOffset = e64.CentralDirOffset;
        clen = e64.CommentLength;
        // In the 26-byte form the comment follows 26 bytes after the signature.
        a.Comment = d.substr(e + 26, clen);
    } else {
        a.End = TEndOfCentralDir::Unpack(reinterpret_cast<const uint8_t*>(d.data() + e));
        a.CentralOffset = a.End.CentralDirOffset;
        clen = a.End.CommentLength;
        a.Comment = d.substr(e + 22, clen);
    }
    size_t p = a.CentralOffset;
    // Each central record is 46 fixed bytes followed by name, extra and comment; a record past the
    // end or without its signature returns early with Ok still false and the entries read so far.
    for (int i = 0; i < count; ++i) {
        if (p + 46 > d.size() || Le32(d, p) != CENTRAL_FILE_HEADER_SIGNATURE) return a;
        TEntry en;
        en.Central = TCentralFileHeader::Unpack(reinterpret_cast<const uint8_t*>(d.data() + p));
        en.Name = d.substr(p + 46, en.Central.FileNameLength);
        en.CentralExtra = d.substr(p + 46 + en.Central.FileNameLength, en.Central.ExtraFieldLength);
        en.Comment = d.substr(p + 46 + en.Central.FileNameLength + en.Central.ExtraFieldLength,
                              en.Central.FileCommentLength);
        p += 46 + en.Central.FileNameLength + en.Central.ExtraFieldLength + en.Central.FileCommentLength;
        en.LocalOffset = en.Central.RelativeOffset;
        size_t lp = static_cast<size_t>(en.LocalOffset);
        if (lp + 30 > d.size() || Le32(d, lp) != LOCAL_FILE_HEADER_SIGNATURE) return a;
        en.Local = TLocalFileHeader::Unpack(reinterpret_cast<const uint8_t*>(d.data() + lp));
        // The local extra follows the local name, and its length can differ from the central one.
        en.LocalExtra = d.substr(lp + 30 + en.Local.FileNameLength, en.Local.ExtraFieldLength);
        a.Entries.push_back(en);
    }
    // Ok is set only when all count records and their local headers have been read.
    a.Ok = true;
    return a;
}

// The data bytes (as stored, still compressed or encrypted) of an entry.
inline std::string EntryData(const std::string& archive, const TEntry& en) {
    const std::string d = ReadAll(archive);
    // The data starts after the 30 fixed bytes, the local name and the local extra; the local
    // PackedSize gives its length, and substr stops at the end of the file.
    size_t p = static_cast<size_t>(en.LocalOffset) + 30 + en.Local.FileNameLength + en.Local.ExtraFieldLength;
    return d.substr(p, en.Local.PackedSize);
}

}  // namespace writer_test
