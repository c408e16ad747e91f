// CRC-32 throughput: the engine's register routine beside zlib's crc32()
// and the plain table loop, over the same 64 MiB buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "archive/core/Qblgbls.h"

using namespace corvaline;

namespace {

const std::vector<uint8_t>& Buffer() {
    // The 64 MiB buffer comes from a fixed-seed mt19937_64 and is built on first use. All four
    // benchmarks share it, so each of them hashes the same bytes.
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(64u << 20);
        std::mt19937_64 rng(42);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        return d;
    }();
    return data;
}

void BM_Crc32_buf(benchmark::State& state) {
    const auto& d = Buffer();
    for (auto _ : state) {
        // The register starts at CRC_MASK and is never finalised, because only the work of
        // updating it is timed.
        uint32_t crc = CRC_MASK;
        Crc32_buf(d.data(), static_cast<int64_t>(d.size()), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    const auto& d = Buffer();
    for (auto _ : state) {
        // crc32_z starts from 0 because zlib applies the initial and final inversion itself.
        uLong crc = crc32_z(0, d.data(), d.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

// The table loop byte by byte, for scale.
void BM_TableLoop(benchmark::State& state) {
    const auto& d = Buffer();
    for (auto _ : state) {
        uint32_t crc = CRC_MASK;
        // Each byte costs one lookup: the low byte of the register XORed with the input byte
        // selects the entry, which is XORed with the register shifted right by 8.
        for (uint8_t b : d) crc = Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

// The engine feeds the register in 32 KiB blocks.
void BM_Crc32_buf_32KiB(benchmark::State& state) {
    const auto& d = Buffer();
    for (auto _ : state) {
        uint32_t crc = CRC_MASK;
        // 64 MiB is exactly 2,048 blocks of 32,768 bytes, so there is no short tail block.
        for (size_t off = 0; off < d.size(); off += 32768)
            Crc32_buf(d.data() + off, 32768, crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.size()));
}

}  // namespace

BENCHMARK(BM_Crc32_buf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32_buf_32KiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableLoop)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
