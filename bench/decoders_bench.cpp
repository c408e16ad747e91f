// Decoder throughput: Deflate64, Shrunk, Reduced and Imploded entries of
// the peer fixture archives, decoded from memory; and a whole-archive
// test pass (decode + CRC of every entry, read from disk) against
// `7zz t` on the same archive.
//
//   decoders_bench                       fixture decoders only
//   CORVALINE_D64_ARCHIVE=big.zip decoders_bench
//                                        adds the archive pass and 7zz t
// Make a Deflate64 archive with: 7zz a -tzip -mm=Deflate64 big.zip <files>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/codecs/Qblinflate.h"
#include "archive/codecs/Qbllegacy.h"
#include "archive/core/Qblgbls.h"
#include "archive/core/Qblstreams.h"

using namespace corvaline;

namespace {

// An entry holds the central directory fields, plus the data offset worked out from the local
// header.
struct Entry {
    std::string Name;
    uint16_t Flags = 0, Method = 0;
    uint32_t Crc = 0;
    int64_t PackedSize = 0, UnpackedSize = 0, DataOffset = 0;
};

// Reads a little-endian value, starting from the last byte: the 2 bytes 0x34 0x12 give 0x1234.
uint32_t Le(const uint8_t* P, int Bytes) {
    uint32_t v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = v << 8 | P[i];
    return v;
}

// Lists the entries of a ZIP archive (32-bit fields only) through its
// central directory, with the offset of each entry's data.
std::vector<Entry> ListEntries(TStream& Zip) {
    const int64_t size = Zip.Size();
    // The end record is 22 bytes and may be followed by a comment of up to 65,535 bytes, so 65,557
    // trailing bytes are enough to contain it.
    const int64_t tailSize = std::min<int64_t>(size, 65557);
    std::vector<uint8_t> tail(static_cast<size_t>(tailSize));
    Zip.Seek(size - tailSize, soBeginning);
    Zip.ReadBuffer(tail.data(), tailSize);
    // The scan goes backward from the last offset where a whole 22-byte record fits, looking for
    // the end record signature.
    int64_t end = tailSize - 22;
    while (end >= 0 && Le(&tail[end], 4) != 0x06054b50) --end;
    if (end < 0) throw std::runtime_error("no end record");
    // The entry count, directory size and directory offset are at offsets 10, 12 and 16 of the end
    // record.
    const uint32_t count = Le(&tail[end + 10], 2), dirSize = Le(&tail[end + 12], 4), dirAt = Le(&tail[end + 16], 4);
    std::vector<uint8_t> dir(dirSize);
    Zip.Seek(dirAt, soBeginning);
    // The whole central directory is read in one piece and then parsed from memory.
    Zip.ReadBuffer(dir.data(), dirSize);
    std::vector<Entry> out;
    size_t p = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        e.Flags = static_cast<uint16_t>(Le(&dir[p + 8], 2));
        e.Method = static_cast<uint16_t>(Le(&dir[p + 10], 2));
        e.Crc = Le(&dir[p + 16], 4);
        e.PackedSize = Le(&dir[p + 20], 4);
        e.UnpackedSize = Le(&dir[p + 24], 4);
        // n, x and c are the file name, extra field and comment lengths of this central record.
        const uint32_t n = Le(&dir[p + 28], 2), x = Le(&dir[p + 30], 2), c = Le(&dir[p + 32], 2);
        e.Name.assign(reinterpret_cast<const char*>(&dir[p + 46]), n);
        uint8_t local[30];
        Zip.Seek(Le(&dir[p + 42], 4), soBeginning);
        Zip.ReadBuffer(local, 30);
        // The data follows the local header's own name and extra lengths, at local offsets 26 and
        // 28, which may differ from the lengths in the central record.
        e.DataOffset = Zip.Position() + Le(local + 26, 2) + Le(local + 28, 2);
        out.push_back(std::move(e));
        // The next central record starts after the 46 fixed bytes and the three variable fields.
        p += 46 + n + x + c;
    }
    return out;
}

std::string FixtureDir() {
    // CORVALINE_FIXTURES overrides the fixture location; otherwise it is found relative to this
    // source file's path.
    if (const char* d = std::getenv("CORVALINE_FIXTURES")) return d;
    return (std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures").lexically_normal().string();
}

// The compressed bytes of the entries of one fixture archive that use one
// of Methods.
struct Loaded {
    Entry Info;
    std::vector<uint8_t> Data;
};
// The packed bytes of the matching entries are read into memory up front, so decoding is timed
// without disk reads.
std::vector<Loaded> LoadFixture(const std::string& Archive, std::initializer_list<int> Methods) {
    TFileStream32 zip(FixtureDir() + "/peer-archives/" + Archive, static_cast<uint32_t>(fmOpenRead));
    if (!zip.IsOpen()) throw std::runtime_error("fixture missing: " + Archive);
    std::vector<Loaded> out;
    for (const Entry& e : ListEntries(zip)) {
        if (std::find(Methods.begin(), Methods.end(), e.Method) == Methods.end()) continue;
        Loaded l{e, std::vector<uint8_t>(static_cast<size_t>(e.PackedSize))};
        zip.Seek(e.DataOffset, soBeginning);
        zip.ReadBuffer(l.Data.data(), e.PackedSize);
        out.push_back(std::move(l));
    }
    return out;
}

void DecodeLegacy(benchmark::State& State, const std::string& Archive, std::initializer_list<int> Methods) {
    const std::vector<Loaded> entries = LoadFixture(Archive, Methods);
    int64_t bytes = 0;
    for (auto _ : State) {
        for (const Loaded& l : entries) {
            size_t at = 0;
            uint32_t crc = CRC_MASK;
            // The decoder pulls input through the first callback and pushes output through the
            // second, which feeds the CRC.
            TLegacyResult r = qblLegacyDecode(
                l.Info.Method, l.Info.Flags, l.Info.UnpackedSize,
                [&](uint8_t* Buf, int64_t Count) {
                    // The reader hands out at most the bytes that remain and returns 0 once the
                    // entry is used up.
                    const int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(l.Data.size() - at));
                    std::copy_n(l.Data.data() + at, n, Buf);
                    at += static_cast<size_t>(n);
                    return n;
                },
                [&](const uint8_t* Buf, int64_t Count) {
                    Crc32_buf(Buf, Count, crc);
                    return true;
                });
            // The CRC is finalised by XOR with CRC_MASK before it is compared with the central
            // directory value.
            if (r != lrOk || (crc ^ CRC_MASK) != l.Info.Crc) State.SkipWithError("decode failed");
            // bytes accumulates over every iteration, so SetBytesProcessed receives the total.
            bytes += l.Info.UnpackedSize;
        }
    }
    State.SetBytesProcessed(bytes);
}

void BM_Unshrink(benchmark::State& s) { DecodeLegacy(s, "Zip.shrink.zip", {1}); }
void BM_Unreduce(benchmark::State& s) {
    // The argument, run from 1 to 4 by DenseRange below, selects Zip.reduce1.zip through
    // Zip.reduce4.zip.
    DecodeLegacy(s, "Zip.reduce" + std::to_string(s.range(0)) + ".zip", {2, 3, 4, 5});
}
void BM_Explode(benchmark::State& s) { DecodeLegacy(s, "Zip.implode.zip", {6}); }

// Deflate64 entries from memory through the inflate routines, output in
// 32 KiB pieces as the extractor asks for them, with the CRC.
void BM_Deflate64Fixture(benchmark::State& State) {
    const std::vector<Loaded> entries = LoadFixture("Zip.deflate64.zip", {9});
    std::vector<uint8_t> out(32768);
    int64_t bytes = 0;
    for (auto _ : State) {
        for (const Loaded& l : entries) {
            qbl_stream s;
            // -15 selects raw Deflate data with no zlib wrapper.
            inflateInit_(s, -15, QBL_STREAM_SIZE, true);
            s.next_in = l.Data.data();
            s.avail_in = static_cast<int32_t>(l.Data.size());
            uint32_t crc = CRC_MASK;
            int r;
            // Each call refills the 32 KiB output; the CRC covers only what was produced, next_out
            // - out.data(), and the loop ends on any result other than QBL_OK.
            do {
                s.next_out = out.data();
                s.avail_out = static_cast<int32_t>(out.size());
                r = _inflate(s, QBL_NO_FLUSH);
                Crc32_buf(out.data(), s.next_out - out.data(), crc);
            } while (r == QBL_OK);
            // A stream that ends early or with a wrong CRC marks the run as failed.
            if (r != QBL_STREAM_END || (crc ^ CRC_MASK) != l.Info.Crc) State.SkipWithError("decode failed");
            bytes += static_cast<int64_t>(s.total_out);
            inflateEnd(s);
        }
    }
    State.SetBytesProcessed(bytes);
}

// A whole test pass over an archive on disk, the way the extractor reads
// it: 32 KiB reads from a decompressing stream over the archive file (or
// stored bytes), CRC-32 of every entry checked.
void BM_ArchiveTestPass(benchmark::State& State, const std::string& Path) {
    int64_t bytes = 0;
    for (auto _ : State) {
        // The archive is opened and listed inside the loop, so each iteration also times opening
        // the file and parsing the directory.
        TFileStream32 zip(Path, static_cast<uint32_t>(fmOpenRead));
        if (!zip.IsOpen()) {
            State.SkipWithError("archive missing");
            return;
        }
        std::vector<uint8_t> block(32768);
        for (const Entry& e : ListEntries(zip)) {
            zip.Seek(e.DataOffset, soBeginning);
            uint32_t crc = CRC_MASK;
            if (e.Method == 0) {
                // Stored entries are read directly, in pieces of at most 32,768 bytes.
                for (int64_t left = e.UnpackedSize; left > 0;) {
                    const int64_t n = std::min<int64_t>(left, 32768);
                    zip.ReadBuffer(block.data(), n);
                    Crc32_buf(block.data(), n, crc);
                    left -= n;
                }
            } else if (e.Method == 8 || e.Method == 9) {
                // The decompressing stream reads zip from its current position, which was just set
                // to the entry's data.
                TDecompressStream d(zip, -15, e.Method == 9);
                for (int64_t left = e.UnpackedSize; left > 0;) {
                    const int64_t n = d.Read(block.data(), std::min<int64_t>(left, 32768));
                    // A stream that stops early leaves left above zero, and the CRC check below
                    // then reports the entry.
                    if (n <= 0) break;
                    Crc32_buf(block.data(), n, crc);
                    left -= n;
                }
            } else {
                // Entries with other methods are skipped and not counted in bytes.
                continue;
            }
            if ((crc ^ CRC_MASK) != e.Crc) State.SkipWithError(("CRC error in " + e.Name).c_str());
            bytes += e.UnpackedSize;
        }
    }
    State.SetBytesProcessed(bytes);
}

// The same pass by 7-Zip, as a whole process.
void BM_SevenZipTest(benchmark::State& State, const std::string& Path) {
    // The path is quoted for the shell; -bso0 and -bsp0 turn off 7-Zip's output and progress
    // streams.
    const std::string command = "7zz t -bso0 -bsp0 '" + Path + "'";
    for (auto _ : State) {
        // Any nonzero exit status marks the run as failed.
        if (std::system(command.c_str()) != 0) State.SkipWithError("7zz t failed");
    }
}

}  // namespace

BENCHMARK(BM_Unshrink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Unreduce)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Explode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deflate64Fixture)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // The archive benchmarks are registered only when the variable is set, and before Initialize,
    // so --benchmark_filter also applies to them.
    if (const char* big = std::getenv("CORVALINE_D64_ARCHIVE")) {
        const std::string path = big;
        benchmark::RegisterBenchmark("BM_ArchiveTestPass", [path](benchmark::State& s) { BM_ArchiveTestPass(s, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SevenZipTest", [path](benchmark::State& s) { BM_SevenZipTest(s, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
