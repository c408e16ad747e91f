// Helpers of the reader and extraction tests: a scratch folder, file
// contents, and a small ZIP builder for archives no real writer would make
// (hostile names, flipped bytes, data descriptors, chosen passwords).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "archive/crypto/Qblcrypt.h"

namespace readertest {

namespace fs = std::filesystem;

struct TempDir {
    fs::path Path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qblreaderXXXXXX").string();
        Path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(Path, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(Path, ec);
    }
    std::string Str() const { return Path.string() + "/"; }
};

inline std::string Slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void Spit(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << data;
}

// Every regular file below `root`, relative names, sorted.
inline std::vector<std::string> ListFiles(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Size bytes of text that compresses as prose does, the same for a seed.
inline std::string WordText(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < size) s += "word" + std::to_string(gen() % 500) + (gen() % 9 ? " " : "\r\n");
    s.resize(size);
    return s;
}

inline uint32_t Crc(const std::string& s) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string RawDeflate(const std::string& s) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, s.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct ZipEntry {
    std::string Name{};
    std::string Data{};
    uint16_t Method = 8;          // 0 stored, 8 deflated (anything else: Data is stored as given)
    std::string Password{};       // encrypt when not empty
    uint32_t Attr = 0x20;
    uint16_t MadeBy = 20;         // 0x0314 for Unix
    uint16_t ExtraFlags = 0;      // or-ed into the flags (bit 11 ...)
    uint32_t DosDate = 0x58A16C00u;  // 2024-05-01 13:32:00
    bool DataDescriptor = false;  // local CRC and sizes 0, descriptor behind the data
    std::string LocalName{};      // a different name in the local header
};

struct BuiltZip {
    std::string Bytes;
    std::vector<size_t> DataOffsets;  // where each entry's (packed) data begin
    size_t CentralOffset = 0;
};

inline void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// The end-of-central-directory record: Entries entries in a directory of
// CentralSize bytes at CentralOffset, then the archive comment.
inline void PutEndRecord(std::string& b, size_t Entries, size_t CentralSize, size_t CentralOffset,
                         const std::string& Comment = "") {
    Put32(b, 0x06054B50);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, static_cast<uint32_t>(Entries));
    Put16(b, static_cast<uint32_t>(Entries));
    Put32(b, static_cast<uint32_t>(CentralSize));
    Put32(b, static_cast<uint32_t>(CentralOffset));
    Put16(b, static_cast<uint32_t>(Comment.size()));
    b += Comment;
}

// An encryption header made like the writer's but with fixed filler bytes
// in place of random ones: whether a given wrong password passes the
// one-byte check (once in 256 passwords) is then the same on every run.
// The keys are left ready to encipher the entry's data.
inline std::string FixedEncryptHead(const std::string& Password, uint32_t Crc) {
    corvaline::seed_keys(Password);
    std::string head = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, static_cast<char>(Crc >> 16), static_cast<char>(Crc >> 24)};
    corvaline::qblEncodeBuf(head.data(), static_cast<int64_t>(head.size()));
    return head;
}

inline BuiltZip BuildZip(const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    BuiltZip z;
    std::string central;
    for (const ZipEntry& e : entries) {
        const uint32_t crc = Crc(e.Data);
        std::string packed = e.Method == 8 ? RawDeflate(e.Data) : e.Data;
        uint16_t flags = e.ExtraFlags;
        if (!e.Password.empty()) {
            flags |= 1;
            packed = FixedEncryptHead(e.Password, e.DataDescriptor ? (e.DosDate & 0xFFFF) << 16 : crc) + packed;
            corvaline::qblEncodeBuf(packed.data() + corvaline::qblEncryptHeaderSize,
                                    static_cast<int64_t>(packed.size()) - corvaline::qblEncryptHeaderSize);
        }
        if (e.DataDescriptor) flags |= 8;
        const std::string& localName = e.LocalName.empty() ? e.Name : e.LocalName;
        const size_t offset = z.Bytes.size();
        std::string& b = z.Bytes;
        Put32(b, 0x04034B50);
        Put16(b, 20);
        Put16(b, flags);
        Put16(b, e.Method);
        Put32(b, e.DosDate);
        Put32(b, e.DataDescriptor ? 0 : crc);
        Put32(b, e.DataDescriptor ? 0 : static_cast<uint32_t>(packed.size()));
        Put32(b, e.DataDescriptor ? 0 : static_cast<uint32_t>(e.Data.size()));
        Put16(b, static_cast<uint32_t>(localName.size()));
        Put16(b, 0);
        b += localName;
        z.DataOffsets.push_back(b.size());
        b += packed;
        if (e.DataDescriptor) {
            Put32(b, 0x08074B50);
            Put32(b, crc);
            Put32(b, static_cast<uint32_t>(packed.size()));
            Put32(b, static_cast<uint32_t>(e.Data.size()));
        }
        Put32(central, 0x02014B50);
        Put16(central, e.MadeBy);
        Put16(central, 20);
        Put16(central, flags);
        Put16(central, e.Method);
        Put32(central, e.DosDate);
        Put32(central, crc);
        Put32(central, static_cast<uint32_t>(packed.size()));
        Put32(central, static_cast<uint32_t>(e.Data.size()));
        Put16(central, static_cast<uint32_t>(e.Name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, e.Attr);
        Put32(central, static_cast<uint32_t>(offset));
        central += e.Name;
    }
    z.CentralOffset = z.Bytes.size();
    z.Bytes += central;
    PutEndRecord(z.Bytes, entries.size(), central.size(), z.CentralOffset, comment);
    return z;
}

// A wrong password for an archive made elsewhere (zip -P, our writer), whose
// encryption headers are random: Candidate, or Candidate with a number
// behind it, chosen so that the one-byte check of every traditionally
// encrypted entry refuses it. A wrong password passes that check once in 256
// tries per entry and then fails on the checksum instead, which reports a
// different reason; tests of the password's reason use this one.
inline std::string PasswordEveryCheckRefuses(const fs::path& Zip, const std::string& Candidate = "wrong") {
    const std::string b = Slurp(Zip);
    auto at = [&b](size_t i) { return static_cast<uint8_t>(b[i]); };
    auto le16 = [&](size_t i) { return static_cast<uint32_t>(at(i) | (at(i + 1) << 8)); };
    auto le32 = [&](size_t i) { return le16(i) | (le16(i + 2) << 16); };
    size_t end = b.size() >= 22 ? b.size() - 22 : 0;
    while (end > 0 && le32(end) != 0x06054B50) --end;
    struct Header {
        uint16_t Flags;
        uint32_t Crc, DateTime;
        std::string Bytes;
    };
    std::vector<Header> headers;
    for (size_t c = le32(end + 16), n = le16(end + 10); n > 0 && c + 46 <= end; --n) {
        const size_t local = le32(c + 42);
        const uint16_t flags = static_cast<uint16_t>(le16(c + 8));
        if ((flags & 1) && le16(c + 10) != 99 && local + 30 <= b.size()) {
            const size_t data = local + 30 + le16(local + 26) + le16(local + 28);
            if (data + 12 <= b.size()) headers.push_back({flags, le32(c + 16), le32(c + 12), b.substr(data, 12)});
        }
        c += 46 + le16(c + 28) + le16(c + 30) + le16(c + 32);
    }
    for (int i = 0; i < 100000; ++i) {
        const std::string pw = i == 0 ? Candidate : Candidate + std::to_string(i);
        bool refused = true;
        for (const Header& h : headers) {
            uint8_t buf[24] = {};
            std::memcpy(buf + 12, h.Bytes.data(), 12);
            refused = refused && !corvaline::decrypt_pw(buf, h.Flags, h.Crc, h.DateTime, pw);
        }
        if (refused) return pw;
    }
    return Candidate;
}

}  // namespace readertest
