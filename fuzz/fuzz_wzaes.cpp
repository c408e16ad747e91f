// The WinZip AES entry path of the reader: a one-entry archive is built
// from the input, enciphered with the password "secret", then optionally
// damaged, and extracted with the right or a wrong password.
// Input: byte 0 bits 0-1 the key size (1-3; 0 = 3), bit 2 AE-1 (else AE-2),
// bits 3-4 the real method (0 stored, 1 Deflate, 2 BZip2, 3 Deflate
// again), bit 5 a wrong password, bit 6 damage; byte 1 where the damage
// goes (a byte of the entry's salt, verifier, data or code), byte 2 how
// many bytes to cut off the archive's end (0 = none, only with damage),
// then the file's contents.
//
// Checked: a wrong password or any damaged byte of the entry never yields
// an extracted entry; an undamaged entry with the right password yields
// exactly its contents; nothing leaks or is created beside the archive.
#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/crypto/Qblwzaes.h"
#include "archive/reader/Qblunzip.h"
#include "fuzz/scratch_util.h"

using namespace corvaline;

using corvaline::fuzz::CountEntries;

namespace {

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "AES entry fault: %s\n", why);
    std::abort();
}

char gFolder[64];
char gArchive[80];

void RemoveScratch() {
    ::unlink(gArchive);
    ::rmdir(gFolder);
}

void Folder() {
    if (gFolder[0]) return;
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gFolder, sizeof gFolder, "%s/corvaline-aesfuzz-XXXXXX", base);
    if (!::mkdtemp(gFolder)) Fail("no scratch folder");
    std::snprintf(gArchive, sizeof gArchive, "%s/a.zip", gFolder);
    std::atexit(RemoveScratch);
}

void Put(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}

std::string Pack(int Method, const std::string& s) {
    if (Method == 0) return s;
    if (Method == 12) {
        std::string out(s.size() + s.size() / 100 + 700, '\0');
        unsigned len = static_cast<unsigned>(out.size());
        if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(s.data()), static_cast<unsigned>(s.size()), 1,
                                     0, 0) != BZ_OK)
            Fail("bzip2");
        out.resize(len);
        return out;
    }
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 18)) return 0;
    Folder();
    const uint8_t strength = (data[0] & 3) ? (data[0] & 3) : wzAes256;
    const uint16_t version = (data[0] & 4) ? 1 : 2;
    const int methods[4] = {0, 8, 12, 8};
    const int method = methods[(data[0] >> 3) & 3];
    const bool wrong = data[0] & 0x20, damage = data[0] & 0x40;
    const std::string contents(reinterpret_cast<const char*>(data + 3), size - 3);

    std::string packed = Pack(method, contents);
    TWzAesCipher cipher;
    uint8_t salt[wzAesMaxSaltSize], verifier[2], mac[wzAesMacSize];
    if (!cipher.StartNew("secret", strength, salt, verifier)) Fail("no keys");
    cipher.Encrypt(reinterpret_cast<uint8_t*>(packed.data()), packed.size());
    if (!cipher.Finish(mac)) Fail("no code");
    const std::string entry = std::string(reinterpret_cast<char*>(salt), WzAesSaltSize(strength)) +
                              std::string(reinterpret_cast<char*>(verifier), 2) + packed +
                              std::string(reinterpret_cast<char*>(mac), wzAesMacSize);
    const uint32_t crc = version == 1 ? static_cast<uint32_t>(crc32(
                                            0, reinterpret_cast<const Bytef*>(contents.data()),
                                            static_cast<uInt>(contents.size())))
                                      : 0;
    const std::string extra = WzAesExtraRecord({version, strength, static_cast<uint16_t>(method)});
    const std::string name = "f.url";
    std::string zip, central;
    for (int pass = 0; pass < 2; ++pass) {
        std::string& s = pass ? central : zip;
        Put(s, pass ? 0x02014B50 : 0x04034B50, 4);
        if (pass) Put(s, 63, 2);
        Put(s, 51, 2);
        Put(s, 1, 2);
        Put(s, 99, 2);
        Put(s, 0x58A16C00u, 4);
        Put(s, crc, 4);
        Put(s, static_cast<uint32_t>(entry.size()), 4);
        Put(s, static_cast<uint32_t>(contents.size()), 4);
        Put(s, static_cast<uint32_t>(name.size()), 2);
        Put(s, static_cast<uint32_t>(extra.size()), 2);
        if (pass) {
            Put(s, 0, 2);
            Put(s, 0, 4);
            Put(s, 0x20, 4);
            Put(s, 0, 4);
        }
        s += name + extra;
        if (!pass) s += entry;
    }
    const size_t entryStart = zip.size() - entry.size();
    const size_t cd = zip.size();
    zip += central;
    Put(zip, 0x06054B50, 4);
    Put(zip, 0, 4);
    Put(zip, 1, 2);
    Put(zip, 1, 2);
    Put(zip, static_cast<uint32_t>(central.size()), 4);
    Put(zip, static_cast<uint32_t>(cd), 4);
    Put(zip, 0, 2);
    if (damage) {
        zip[entryStart + data[1] * 257u % entry.size()] ^= static_cast<char>(data[2] | 1);
        if (data[2] & 0x80) zip.resize(entryStart + (data[2] & 0x7F) % entry.size());  // cut inside the entry
    }
    {
        int fd = ::open(gArchive, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, zip.data(), zip.size()) != static_cast<ssize_t>(zip.size())) Fail("cannot write");
        ::close(fd);
    }
    const int fdsBefore = CountEntries("/proc/self/fd");
    {
        TUnZip z;
        z.SetArchiveFile(gArchive);
        z.FileSpec().Add("*");
        z.Passwords().Add(wrong ? "Secret" : "secret");
        TDecompMemoryStream mem;
        const int extracted = z.ExtractToMemoryStream(mem);
        if ((wrong || damage) && extracted != 0) Fail("a wrong password or damaged entry passed");
        if (!wrong && !damage) {
            if (extracted != 1 || mem.Count() != 1) Fail("a sound entry failed");
            std::string back(static_cast<size_t>(mem.GetFileSize(0)), '\0');
            mem.Seek(mem.GetFileOffset(0), soBeginning);
            if (mem.Read(back.data(), static_cast<int64_t>(back.size())) != static_cast<int64_t>(back.size()) ||
                back != contents)
                Fail("contents differ");
        }
    }
    if (CountEntries("/proc/self/fd") != fdsBefore) Fail("a descriptor leaked");
    if (CountEntries(gFolder) != 3) Fail("a file was created beside the archive");
    return 0;
}
