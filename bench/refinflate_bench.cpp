// The reference for extraction speed: the least a ZIP extractor has to do.
// Reads the central directory, and for every entry inflates (raw Deflate
// through zlib) or copies its data, computes the CRC-32 with zlib, creates
// the entry's folders and writes the file. No dates, no attributes, no
// checks beyond the CRC. Methods other than 0 and 8 are skipped. With "-t"
// instead of a folder nothing is written (the reference for testing).
//
// usage: refinflate_bench ARCHIVE DIR|-t
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#define CHUNK (64 * 1024)

static bool testOnly = false;

static unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
static uint32_t get32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Creates the folders of `path` (up to its last '/'), skipping the work
// when they are those of the previous entry.
static void make_dirs(char* path) {
    if (testOnly) return;
    static char last[8192];
    char* slash = strrchr(path, '/');
    if (!slash) return;
    const size_t len = static_cast<size_t>(slash - path);
    if (len == strlen(last) && strncmp(last, path, len) == 0) return;
    for (char* p = path + 1; p <= slash; ++p)
        if (*p == '/') {
            *p = 0;
            mkdir(path, 0777);
            *p = '/';
        }
    memcpy(last, path, len);
    last[len] = 0;
}

static int write_all(int fd, const unsigned char* b, size_t n) {
    if (fd < 0) return 0;
    while (n) {
        ssize_t w = write(fd, b, n);
        if (w <= 0) return -1;
        b += w;
        n -= (size_t)w;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: refinflate_bench ARCHIVE DIR|-t\n");
        return 2;
    }
    testOnly = strcmp(argv[2], "-t") == 0;
    int in = open(argv[1], O_RDONLY);
    if (in < 0) return perror(argv[1]), 2;
    off_t size = lseek(in, 0, SEEK_END);
    unsigned char tail[65536 + 22];
    off_t tstart = size > (off_t)sizeof tail ? size - (off_t)sizeof tail : 0;
    ssize_t tn = pread(in, tail, sizeof tail, tstart);
    ssize_t e = tn - 22;
    while (e >= 0 && get32(tail + e) != 0x06054b50) --e;
    if (e < 0) return fprintf(stderr, "no end record\n"), 2;
    // The entry count is 16 bits wide; archives of more entries wrap it, so
    // the walk goes by the central directory's size instead.
    uint32_t cdsize = get32(tail + e + 12), cdoff = get32(tail + e + 16);
    unsigned char* cd = static_cast<unsigned char*>(malloc(cdsize));
    if (pread(in, cd, cdsize, cdoff) != (ssize_t)cdsize) return fprintf(stderr, "short cd\n"), 2;

    static unsigned char ibuf[CHUNK], obuf[CHUNK];
    char path[8192];
    z_stream z;
    memset(&z, 0, sizeof z);
    inflateInit2(&z, -15);
    int bad = 0;
    const unsigned char* c = cd;
    const unsigned char* cdend = cd + cdsize;
    while (c + 46 <= cdend && get32(c) == 0x02014b50) {
        unsigned method = get16(c + 10), nlen = get16(c + 28), xlen = get16(c + 30), clen = get16(c + 32);
        uint32_t crc = get32(c + 16), csize = get32(c + 20), lho = get32(c + 42);
        snprintf(path, sizeof path, "%s/%.*s", argv[2], (int)nlen, (const char*)c + 46);
        c += 46 + nlen + xlen + clen;
        make_dirs(path);
        if (path[strlen(path) - 1] == '/' || (method != 0 && method != 8)) continue;
        unsigned char lh[30];
        if (pread(in, lh, 30, lho) != 30) { bad++; continue; }
        off_t pos = lho + 30 + get16(lh + 26) + get16(lh + 28);
        int out = testOnly ? -1 : open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 && !testOnly) { bad++; continue; }
        uLong run = crc32(0, Z_NULL, 0);
        uint32_t left = csize;
        if (method == 0) {
            while (left) {
                ssize_t n = pread(in, ibuf, left < CHUNK ? left : CHUNK, pos);
                if (n <= 0) break;
                pos += n; left -= (uint32_t)n;
                run = crc32(run, ibuf, (uInt)n);
                write_all(out, ibuf, (size_t)n);
            }
        } else {
            inflateReset(&z);
            int rc = Z_OK;
            while (rc != Z_STREAM_END) {
                if (z.avail_in == 0) {
                    if (!left) break;
                    ssize_t n = pread(in, ibuf, left < CHUNK ? left : CHUNK, pos);
                    if (n <= 0) break;
                    pos += n; left -= (uint32_t)n;
                    z.next_in = ibuf; z.avail_in = (uInt)n;
                }
                z.next_out = obuf; z.avail_out = CHUNK;
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc != Z_OK && rc != Z_STREAM_END) break;
                size_t got = CHUNK - z.avail_out;
                run = crc32(run, obuf, (uInt)got);
                write_all(out, obuf, got);
            }
            z.avail_in = 0;
        }
        if (out >= 0) close(out);
        if (run != crc) bad++;
    }
    inflateEnd(&z);
    free(cd);
    close(in);
    if (bad) fprintf(stderr, "%d entries failed\n", bad);
    return bad ? 1 : 0;
}
