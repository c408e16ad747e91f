// A small SHA-256 for tests: compare decoded output with known digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

class Sha256 {
public:
    Sha256();
    void Update(const void* Data, size_t Length);
    // Lower-case hex digest; the object is finished afterwards.
    std::string HexDigest();

private:
    void Block(const uint8_t* P);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

std::string Sha256Hex(const void* Data, size_t Length);
inline std::string Sha256Hex(std::string_view S) { return Sha256Hex(S.data(), S.size()); }

}  // namespace testsupport
