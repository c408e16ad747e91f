// Throughput of the traditional ZIP cipher over 64 MiB, enciphering and
// deciphering in the 65,536-byte buffers the compression streams use.
#include <benchmark/benchmark.h>

#include <vector>

#include "archive/crypto/Qblcrypt.h"

using namespace corvaline;

namespace {

constexpr int64_t kTotal = int64_t{64} << 20;
constexpr int64_t kChunk = 65536;

std::vector<uint8_t>& Data() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(static_cast<size_t>(kTotal));
        uint32_t x = 2463534242u;
        for (auto& b : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x);
        }
        return d;
    }();
    return data;
}

void BM_Encrypt64MiB(benchmark::State& state) {
    auto& data = Data();
    for (auto _ : state) {
        qblEncryptHead("benchmark password", 0, 0x12345678u);
        for (int64_t at = 0; at < kTotal; at += kChunk) qblEncodeBuf(data.data() + at, kChunk);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Decrypt64MiB(benchmark::State& state) {
    auto& data = Data();
    for (auto _ : state) {
        seed_keys("benchmark password");
        for (int64_t at = 0; at < kTotal; at += kChunk) qblDecodeBuf(data.data() + at, kChunk);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

}  // namespace

BENCHMARK(BM_Encrypt64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
