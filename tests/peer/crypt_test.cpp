// Traditional encryption against archives written by Info-ZIP zip and 7-Zip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/common/Qblbase.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/format/Qblziprec.h"
#include "support/shell_util.h"

using namespace corvaline;
using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the XXXXXX with a unique suffix and creates the folder. Root ends in "/" so
// that names can be appended directly.
struct Workspace {
    std::string Root;
    Workspace() {
        char tmpl[] = "/tmp/cvpeercrypt_XXXXXX";
        Root = std::string(::mkdtemp(tmpl)) + "/";
    }
    // The error_code overload keeps remove_all from throwing out of a destructor.
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // The exit status of `cmd` run in the workspace; its output is dropped.
    int Run(const std::string& cmd) const { return Sh(cmd, Root).Status; }
};

// Payloads of several sizes, the empty file included.
std::map<std::string, std::string> Payloads() {
    // The payload sizes are 0, 1, 45 and 100000 bytes, which covers an empty entry, a single byte
    // and data larger than any small buffer.
    std::map<std::string, std::string> p;
    p["empty.url"] = "";
    p["one.url"] = "x";
    p["links.url"] = "[InternetShortcut]\r\nURL=http://example.org/\r\n";
    std::string big(100000, '\0');
    uint32_t x = 12345;
    for (char& c : big) {
        // A linear congruential generator with a fixed seed supplies the bytes, and only the top
        // byte of each state is kept. The content is therefore the same on every run.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    p["big.lnk"] = big;
    return p;
}

// Crc32_buf updates c through its reference parameter. Applying CRC_MASK before and after gives
// the finished checksum that is compared with the header's Crc32.
uint32_t Crc(const uint8_t* p, size_t n) {
    uint32_t c = CRC_MASK;
    Crc32_buf(p, static_cast<int64_t>(n), c);
    return c ^ CRC_MASK;
}

// Checks every entry of an encrypted archive with stored entries.
void CheckArchive(const std::string& path, const std::map<std::string, std::string>& payloads,
                  const std::string& password = "secret") {
    // The archive must be recognised as ZIP with a central directory before any records are read
    // from CentralDirOffset.
    TZipCommon z;
    z.SetArchiveFile(path);
    ASSERT_EQ(z.ArcType(), atZip) << path;
    ASSERT_TRUE(z.HeaderState().Contains(htCentral)) << path;
    TFileStream32 f(path, fmOpenRead);
    ASSERT_TRUE(f.IsOpen());

    f.SetPosition(z.CentralDirOffset());
    std::vector<TCentralRecord> entries;
    TCentralRecord c;
    while (ReadCentralRecord(f, c)) entries.push_back(c);
    ASSERT_EQ(entries.size(), payloads.size()) << path;

    for (const TCentralRecord& e : entries) {
        SCOPED_TRACE(path + ": " + e.RawName);
        // The payloads are archived from the workspace root, so each RawName must equal a payload
        // key with no folder prefix.
        ASSERT_TRUE(payloads.count(e.RawName));
        const std::string& expected = payloads.at(e.RawName);
        // Stored entries (method 0) mean that the deciphered bytes are the content itself, with no
        // decompression step.
        ASSERT_EQ(e.Header.CompressMethod, 0);
        ASSERT_TRUE(e.Header.Flags & gpfEncrypted);
        TLocalRecord l;
        // The ReadBuffer below reads from wherever ReadLocalRecord leaves the stream, so it
        // depends on that position being the start of the entry's data.
        ASSERT_TRUE(ReadLocalRecord(f, e.LocalOffset() + z.OffsetAdjust(), l));
        // The 12-byte encryption header comes before the data. For example, the 45-byte links.url
        // must have a packed size of 57.
        ASSERT_EQ(e.PackedSize(), static_cast<int64_t>(expected.size()) + 12);
        std::vector<uint8_t> data(static_cast<size_t>(e.PackedSize()));
        f.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));

        // The 12 enciphered header bytes go into the second half of buf. qblDecodeBuf takes no
        // password, so it depends on state left by a successful decrypt_pw, and the two calls must
        // run in this order.
        auto attempt = [&](const std::string& password, std::vector<uint8_t>& plain) {
            uint8_t buf[24] = {};
            std::memcpy(buf + 12, data.data(), 12);
            if (!decrypt_pw(buf, l.Header.Flags, e.Header.Crc32, l.Header.DateTime, password)) return false;
            plain.assign(data.begin() + 12, data.end());
            qblDecodeBuf(plain.data(), static_cast<int64_t>(plain.size()));
            return true;
        };
        std::vector<uint8_t> plain;
        ASSERT_TRUE(attempt(password, plain));
        EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
        EXPECT_EQ(Crc(plain.data(), plain.size()), e.Header.Crc32);
        // A wrong password fails the one-byte check, or (about one time in
        // 256) passes it and then fails the CRC of the deciphered data. An
        // empty entry has no data to fail on: the check byte is all there is.
        for (const char* wrong : {"Secret", "secreT", "wrong", "s"}) {
            // When attempt fails, plain still holds the previous bytes, but && skips the CRC
            // comparison in that case.
            if (attempt(wrong, plain) && !expected.empty()) {
                EXPECT_NE(Crc(plain.data(), plain.size()), e.Header.Crc32) << wrong;
            }
        }
    }
}

// Writes each payload flat into the workspace root, under the same names that CheckArchive looks
// up.
void WritePayloads(const Workspace& ws, const std::map<std::string, std::string>& payloads) {
    for (const auto& [name, content] : payloads) std::ofstream(ws.Root + name, std::ios::binary) << content;
}

// Each name is preceded by a space so the list can be appended straight onto a command. These
// names need no shell quoting.
std::string NameList(const std::map<std::string, std::string>& payloads) {
    std::string s;
    for (const auto& kv : payloads) s += " " + kv.first;
    return s;
}

}  // namespace

TEST(PeerCrypt, InfoZipPasswordArchive) {
    if (!HaveTool("zip")) GTEST_SKIP() << "zip missing";
    Workspace ws;
    const auto payloads = Payloads();
    WritePayloads(ws, payloads);
    // -0 stores the entries, which CheckArchive requires through its method 0 check.
    ASSERT_EQ(ws.Run("zip -q -0 -P secret z.zip" + NameList(payloads)), 0);
    CheckArchive(ws.Root + "z.zip", payloads);
}

// Every character of a long password counts: peers' archives made with
// 256 and 300 characters open with exactly that password.
TEST(PeerCrypt, LongPasswordsCountWhole) {
    if (!HaveTool("zip") || !HaveTool("7zz")) GTEST_SKIP() << "zip or 7zz missing";
    Workspace ws;
    const auto payloads = Payloads();
    WritePayloads(ws, payloads);
    // A password made only of 'k' needs no quoting. z.zip is deleted before each tool runs,
    // because Info-ZIP zip adds to an archive that already exists.
    for (const size_t length : {size_t{256}, size_t{300}}) {
        const std::string password(length, 'k');
        for (const std::string& tool : {"zip -q -0 -P " + password + " z.zip", "7zz a -tzip -mem=ZipCrypto -mx0 -p" + password + " z.zip"}) {
            // The first eight characters ("zip -q -" or "7zz a -t") are enough to tell the two
            // tools apart in the trace.
            SCOPED_TRACE(tool.substr(0, 8) + " " + std::to_string(length));
            std::remove((ws.Root + "z.zip").c_str());
            ASSERT_EQ(ws.Run(tool + NameList(payloads)), 0);
            CheckArchive(ws.Root + "z.zip", payloads, password);
        }
    }
}

TEST(PeerCrypt, SevenZipZipCryptoArchive) {
    if (!HaveTool("7zz")) GTEST_SKIP() << "7zz missing";
    Workspace ws;
    const auto payloads = Payloads();
    WritePayloads(ws, payloads);
    // -mx0 makes 7-Zip store the entries, as CheckArchive requires.
    ASSERT_EQ(ws.Run("7zz a -tzip -mem=ZipCrypto -psecret -mx0 s.zip" + NameList(payloads)), 0);
    CheckArchive(ws.Root + "s.zip", payloads);
}

// The other direction: data we encipher is accepted by both peers.
TEST(PeerCrypt, PeersDecipherOurStoredEntry) {
    if (!HaveTool("unzip") || !HaveTool("7zz")) GTEST_SKIP() << "unzip or 7zz missing";
    Workspace ws;
    const std::string content = "[InternetShortcut]\r\nURL=http://example.org/peer\r\n";
    const std::string name = "peer.url";
    // One stored, enciphered entry built from the record layouts.
    std::vector<uint8_t> enc(content.size() + 12);
    // enc has room for the 12-byte header in front of the enciphered data. The returned CRC goes
    // into both headers.
    const uint32_t crc = EncryptBuffer(content.data(), enc.data(), static_cast<int64_t>(content.size()), "secret", true);
    TFileStream32 out(ws.Root + "ours.zip", fmCreate);
    TLocalFileHeader l;
    l.VersionNeeded = 20;
    l.Flags = gpfEncrypted;
    l.DateTime = 0x5A215A21u;
    l.Crc32 = crc;
    l.PackedSize = static_cast<uint32_t>(enc.size());
    l.UnpackedSize = static_cast<uint32_t>(content.size());
    l.FileNameLength = static_cast<uint16_t>(name.size());
    WriteLocalHeader(out, l);
    out.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
    out.WriteBuffer(enc.data(), static_cast<int64_t>(enc.size()));
    const int64_t dirAt = out.Position();
    // The local header offset is 0 because this one entry starts the file.
    TCentralFileHeader c = TCentralFileHeader::FromLocal(l, 0);
    c.VersionMadeBy = 20;
    c.InternalAttributes = 1;
    c.ExternalAttributes = 0x20;
    WriteCentralHeader(out, c);
    out.WriteBuffer(name.data(), static_cast<int64_t>(name.size()));
    TEndOfCentralDir e;
    e.EntriesOnThisDisk = e.TotalEntries = 1;
    // The central directory size is measured from the stream position before and after writing it.
    e.CentralDirSize = static_cast<uint32_t>(out.Position() - dirAt);
    e.CentralDirOffset = static_cast<uint32_t>(dirAt);
    WriteEndOfCentralDir(out, e);
    out.Close();

    // unzip -t deciphers and checks the CRC; the wrong password run must make unzip fail.
    EXPECT_EQ(ws.Run("unzip -t -P secret ours.zip"), 0);
    EXPECT_EQ(ws.Run("7zz t -psecret ours.zip"), 0);
    EXPECT_NE(ws.Run("unzip -t -P wrong ours.zip"), 0);
}
