// The yardstick of the whole-process comparison: the least work a program
// can do to turn a folder tree into a ZIP archive with zlib at level 6.
// One pass per file, raw Deflate straight into a 1 MiB output buffer, zlib's
// own CRC-32, the local header fixed afterwards with one pwrite, no events,
// no progress, no encryption. It is not part of the product.
//
//   refdeflate_bench OUT.zip DIR [LEVEL]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

namespace {

// One record per archived file, kept until main writes the central directory; offset is the file
// position of its local header, and method is 8 (Deflate) or 0 (stored, used for empty files).
struct Entry {
    std::string name;
    uint32_t crc = 0, csize = 0, usize = 0, dostime = 0;
    uint64_t offset = 0;
    uint16_t method = 8;
};

// Output state shared by every writer: obuf stages bytes, ofill counts the staged ones, and opos
// is the archive offset of the next byte put, so opos always equals bytes written plus ofill.
int out_fd = -1;
std::vector<unsigned char> obuf(1 << 20);
size_t ofill = 0;
uint64_t opos = 0;

// Loops over short writes until all staged bytes are out; any write error ends the process.
void flush_out() {
    size_t done = 0;
    while (done < ofill) {
        ssize_t n = write(out_fd, obuf.data() + done, ofill - done);
        if (n <= 0) { perror("write"); std::exit(1); }
        done += static_cast<size_t>(n);
    }
    ofill = 0;
}

// Copies in pieces that fit the free tail of obuf, flushing whenever it fills, so callers see opos
// advance as if writing directly.
void put(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    while (n) {
        size_t k = std::min(n, obuf.size() - ofill);
        std::memcpy(obuf.data() + ofill, b, k);
        ofill += k; b += k; n -= k; opos += k;
        if (ofill == obuf.size()) flush_out();
    }
}

void put16(std::vector<unsigned char>& v, uint16_t x) { v.push_back(x & 0xFF); v.push_back(x >> 8); }
void put32(std::vector<unsigned char>& v, uint32_t x) { put16(v, x & 0xFFFF); put16(v, x >> 16); }

// Packs local time into the DOS format: date in the high 16 bits, time in the low 16 with seconds
// halved. Years before 1980 cannot be stored, so they become 1980-01-01 00:00; e.g. 2000-03-04
// 10:20:31 gives year 20, month 3, day 4, hour 10, minute 20, seconds field 15.
uint32_t dos_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    if (tm.tm_year < 80) return (1 << 21) | (1 << 16);
    return (uint32_t(tm.tm_year - 80) << 25) | (uint32_t(tm.tm_mon + 1) << 21) |
           (uint32_t(tm.tm_mday) << 16) | (uint32_t(tm.tm_hour) << 11) |
           (uint32_t(tm.tm_min) << 5) | uint32_t(tm.tm_sec / 2);
}

// Builds the fixed 30-byte local header (version 20, no flags, no extra field); the name follows
// it separately.
std::vector<unsigned char> local_header(const Entry& e) {
    std::vector<unsigned char> h;
    put32(h, 0x04034B50); put16(h, 20); put16(h, 0); put16(h, e.method);
    put32(h, e.dostime); put32(h, e.crc); put32(h, e.csize); put32(h, e.usize);
    put16(h, static_cast<uint16_t>(e.name.size())); put16(h, 0);
    return h;
}

std::vector<Entry> entries;
int level = 6;

void add_file(const std::string& path, const std::string& name, const struct stat& st) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    Entry e;
    e.name = name;
    e.dostime = dos_time(st.st_mtime);
    e.usize = static_cast<uint32_t>(st.st_size);
    e.method = st.st_size ? 8 : 0;
    flush_out();
    e.offset = opos;
    // Written first with CRC and compressed size still 0; the same header is rebuilt and patched
    // in place once the data is done.
    auto h = local_header(e);
    put(h.data(), h.size());
    put(name.data(), name.size());
    uint64_t data_start = opos;
    uLong crc = crc32(0, nullptr, 0);
    if (st.st_size) {
        z_stream z{};
        // Negative window bits give raw Deflate with no zlib header or trailer, which is what ZIP
        // stores.
        deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        static std::vector<unsigned char> in(256 * 1024);
        bool eof = false;
        while (!eof) {
            ssize_t n = read(fd, in.data(), in.size());
            if (n <= 0) eof = true;
            else crc = crc32(crc, in.data(), static_cast<uInt>(n));
            z.next_in = in.data();
            z.avail_in = n > 0 ? static_cast<uInt>(n) : 0;
            // The last pass has no input and uses Z_FINISH so deflate emits its final block.
            int flush = eof ? Z_FINISH : Z_NO_FLUSH;
            // Deflate writes straight into obuf's free tail; a full tail means more output may be
            // pending, so the loop repeats after flushing.
            do {
                if (ofill == obuf.size()) flush_out();
                z.next_out = obuf.data() + ofill;
                z.avail_out = static_cast<uInt>(obuf.size() - ofill);
                deflate(&z, flush);
                size_t made = obuf.size() - ofill - z.avail_out;
                ofill += made; opos += made;
            } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in));
        }
        deflateEnd(&z);
    }
    close(fd);
    e.crc = static_cast<uint32_t>(crc);
    // opos counts staged bytes too, so this difference is the compressed size even if part is
    // still in obuf.
    e.csize = static_cast<uint32_t>(opos - data_start);
    // Must precede the pwrite: bytes still staged would otherwise be written later over the
    // patched header.
    flush_out();
    h = local_header(e);
    if (pwrite(out_fd, h.data(), h.size(), static_cast<off_t>(e.offset)) != 30) { perror("pwrite"); std::exit(1); }
    entries.push_back(std::move(e));
}

// Recurses with names joined by '/'; lstat means symlinks are neither followed nor archived, and
// folders get no entry of their own.
void walk(const std::string& dir, const std::string& rel) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* de = readdir(d)) {
        if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
        std::string path = dir + "/" + de->d_name;
        std::string name = rel.empty() ? std::string(de->d_name) : rel + "/" + de->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st)) continue;
        if (S_ISDIR(st.st_mode)) walk(path, name);
        else if (S_ISREG(st.st_mode)) add_file(path, name, st);
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT.zip DIR [LEVEL]\n", argv[0]);
        return 2;
    }
    if (argc > 3) level = std::atoi(argv[3]);
    out_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0) { perror(argv[1]); return 1; }
    walk(argv[2], "");
    // The central directory starts right after the last entry's data.
    uint64_t cd_start = opos;
    for (const Entry& e : entries) {
        std::vector<unsigned char> c;
        put32(c, 0x02014B50); put16(c, 20); put16(c, 20); put16(c, 0); put16(c, e.method);
        put32(c, e.dostime); put32(c, e.crc); put32(c, e.csize); put32(c, e.usize);
        put16(c, static_cast<uint16_t>(e.name.size())); put16(c, 0); put16(c, 0); put16(c, 0);
        // Internal attribute 1 marks every entry as text; external 0x20 is the DOS archive bit;
        // offset points back at the local header.
        put16(c, 1); put32(c, 0x20); put32(c, static_cast<uint32_t>(e.offset));
        put(c.data(), c.size());
        put(e.name.data(), e.name.size());
    }
    std::vector<unsigned char> end;
    // End record: disk numbers 0, entry count twice, directory size and start, no comment.
    put32(end, 0x06054B50); put16(end, 0); put16(end, 0);
    put16(end, static_cast<uint16_t>(entries.size())); put16(end, static_cast<uint16_t>(entries.size()));
    put32(end, static_cast<uint32_t>(opos - cd_start)); put32(end, static_cast<uint32_t>(cd_start));
    put16(end, 0);
    put(end.data(), end.size());
    flush_out();
    close(out_fd);
    return 0;
}
