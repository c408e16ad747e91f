// Throughput of the traditional ZIP cipher over 64 MiB, enciphering and
// deciphering in the 65,536-byte buffers the compression streams use; and
// the key derivation of one WinZip AES-256 entry (PBKDF2-HMAC-SHA1, 1,000
// iterations, 66 bytes) beside its floor, 8,000 SHA-1 compressions.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/crypto/Qblcrypt.h"
#include "archive/crypto/Qblpbkdf2.h"
#include "archive/crypto/Qblwzaes.h"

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

const std::string kPassword = "bench-Pa55word";
constexpr int kAesKeyBytes = 2 * 32 + wzAesVerifierSize;

// The derivation as OpenSSL's one-call PBKDF2 does it: the HMAC key
// schedule is made again for every entry.
void BM_AesKeysOpenSslPbkdf2(benchmark::State& state) {
    uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, keys[kAesKeyBytes];
    for (auto _ : state) {
        ++salt[0];
        PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()), salt, sizeof salt, wzAesIterations,
                          EVP_sha1(), kAesKeyBytes, keys);
        benchmark::DoNotOptimize(keys);
    }
}

// From the password's HMAC states, saved once for the run.
void BM_AesKeysSavedHmacStates(benchmark::State& state) {
    const THmacSha1Key key(kPassword);
    uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TWzAesKeys keys;
    for (auto _ : state) {
        ++salt[0];
        keys.Derive(key, wzAes256, salt);
        benchmark::DoNotOptimize(keys.Bytes);
    }
}

// The floor: 8,000 compressions (SHA-1 of 512,000 bytes, one more for its
// padding).
void BM_Sha1Compressions8000(benchmark::State& state) {
    static const std::vector<uint8_t> data(8000 * 64, 0x5A);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(md);
    }
}

}  // namespace

BENCHMARK(BM_AesKeysOpenSslPbkdf2)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_AesKeysSavedHmacStates)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Sha1Compressions8000)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Encrypt64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
