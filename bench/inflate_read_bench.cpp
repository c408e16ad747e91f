// How the size of each Read on the decompressing stream changes the cost of
// inflating small entries, such as the shortcuts of a Favorites backup.
//
// zlib decodes with its fast loop only while at least 258 bytes of output
// room (and 6 bytes of input) are left; closer to the end of the buffer it
// falls back to a loop that decodes one symbol per state change. A Read of
// exactly the entry's size therefore decodes its last 258 bytes (for a
// shortcut of 300-600 bytes: most of it) the slow way; a Read with room to
// spare does not. Building the Huffman tables of each entry costs more than
// either, so the difference is small in time; counted by callgrind it is
// about 3,000 instructions per 600-byte entry (8 %):
//
//   build/bench/inflate_read_bench
//   valgrind --tool=callgrind build/bench/inflate_read_bench
//       --benchmark_filter='size:600/roomy:0$' --benchmark_min_time=0.3
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/core/Qblstreams.h"

using namespace corvaline;

namespace {

// An Internet shortcut of `size` bytes: the URL twice (as the format has
// it), with path words and a query of random letters and digits, so that
// most of it is coded as literals, as in real shortcuts.
std::string Shortcut(size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    auto token = [&](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; ++i) t += "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
        return t;
    };
    std::string url = "https://" + token(8) + ".example.com/";
    std::string s;
    for (;;) {
        s = "[DEFAULT]\r\nBASEURL=" + url + "\r\n[InternetShortcut]\r\nURL=" + url +
            "\r\nIDList=\r\nHotKey=0\r\nIconIndex=1\r\n";
        if (s.size() >= size) break;
        url += token(4 + rng() % 8) + (rng() % 3 ? "/" : "?id=");
    }
    s.resize(size);
    return s;
}

struct Compressed {
    TMemoryStream32 Data;
    int64_t Size = 0;
};

void Deflate(const std::string& text, Compressed& c) {
    {
        TCompressStream z(c.Data, dtDeflateN);
        z.Write(text.data(), static_cast<int64_t>(text.size()));
        z.Finish();
    }
    c.Size = static_cast<int64_t>(text.size());
}

// range(0): entry size; range(1): 0 = Read of exactly the entry's size,
// 1 = Read of 64 KiB (the stream stops at the end of the entry's data).
void BM_InflateSmallEntry(benchmark::State& state) {
    const std::string text = Shortcut(static_cast<size_t>(state.range(0)));
    Compressed c;
    Deflate(text, c);
    const bool roomy = state.range(1) != 0;
    std::vector<uint8_t> out(65536);
    const int64_t count = roomy ? static_cast<int64_t>(out.size()) : c.Size;
    c.Data.Seek(0, soBeginning);
    TDecompressStream d(c.Data, -15, false);
    for (auto _ : state) {
        d.Seek(0, soBeginning);
        const int64_t n = d.Read(out.data(), count);
        if (n != c.Size) {
            state.SkipWithError("wrong size");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * c.Size);
    state.SetLabel(roomy ? "read 64 KiB" : "read entry size");
}
BENCHMARK(BM_InflateSmallEntry)->ArgNames({"size", "roomy"})->ArgsProduct({{300, 600, 2000, 20000}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
