// Shrunk, Reduced and Imploded data: the bit formats of the ZIP
// application note, decoded with bounded tables and a checked bit reader.
#include "archive/codecs/Qbllegacy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace corvaline {

namespace {

// ------------------------------------------------------------ bit input
// Reads the input least significant bit first. Past the end of the input
// it supplies zero bits and remembers that it did: a decoder that used
// any of them has run out of data.
class TBitIn {
public:
    explicit TBitIn(const TLegacySource& Source)
        : FSource(Source), FBlock(new uint8_t[LEGACY_BLOCK_SIZE]) {}

    // Makes sure that at least N (at most 57) bits are buffered.
    void Need(int N) {
        while (FCount < N) {
            if (FPos == FEnd && !Fetch()) {
                FPad += 8;  // zero bits beyond the end
                FCount += 8;
                continue;
            }
            FBits |= uint64_t{*FPos++} << FCount;
            FCount += 8;
        }
    }
    uint32_t Peek(int N) const { return static_cast<uint32_t>(FBits & ((uint64_t{1} << N) - 1)); }
    void Drop(int N) {
        FBits >>= N;
        FCount -= N;
    }
    uint32_t Get(int N) {
        Need(N);
        uint32_t v = Peek(N);
        Drop(N);
        return v;
    }
    // True once a bit beyond the end of the input has been consumed.
    bool Overrun() const { return FCount < FPad; }

private:
    bool Fetch() {
        if (FEof) return false;
        int64_t n = FSource(FBlock.get(), LEGACY_BLOCK_SIZE);
        if (n <= 0) {
            FEof = true;
            return false;
        }
        n = std::min(n, LEGACY_BLOCK_SIZE);
        FPos = FBlock.get();
        FEnd = FPos + n;
        return true;
    }

    const TLegacySource& FSource;
    std::unique_ptr<uint8_t[]> FBlock;
    const uint8_t* FPos = nullptr;
    const uint8_t* FEnd = nullptr;
    uint64_t FBits = 0;
    int FCount = 0;
    int FPad = 0;
    bool FEof = false;
};

// ----------------------------------------------------------- output
// The output buffer, also the sliding window of the methods that copy
// earlier data. It starts zero-filled, so a copy reaching before the start
// of the output yields zeros as the format prescribes.
class TOutWin {
public:
    static constexpr uint32_t kSize = LEGACY_BLOCK_SIZE;
    static constexpr uint32_t kMask = kSize - 1;

    TOutWin(const TLegacySink& Sink, int64_t UnpackedSize)
        : FSink(Sink), FBuf(new uint8_t[kSize]()), FLeft(std::max<int64_t>(UnpackedSize, 0)) {}

    // No more output wanted: everything produced, or the sink said stop.
    bool Done() const { return FLeft == 0 || FStopped; }
    int64_t Left() const { return FLeft; }
    bool Stopped() const { return FStopped; }
    bool InSink() const { return FInSink; }

    void Put(uint8_t B) {
        FBuf[FPos++] = B;
        --FLeft;
        if (FPos == kSize) Flush();
    }
    // Copies Length bytes from Distance (1..kSize) bytes back, cut to what
    // is still wanted.
    void Copy(uint32_t Distance, int64_t Length) {
        Length = std::min(Length, FLeft);
        while (Length-- > 0 && !FStopped) Put(FBuf[(FPos - Distance) & kMask]);
    }
    // Hands the bytes produced since the last flush to the sink.
    void Flush() {
        if (FPos > FStart && !FStopped) {
            FInSink = true;
            bool go = FSink(FBuf.get() + FStart, FPos - FStart);
            FInSink = false;
            if (!go) FStopped = true;
        }
        if (FPos == kSize) FPos = 0;
        FStart = FPos;
    }

private:
    const TLegacySink& FSink;
    std::unique_ptr<uint8_t[]> FBuf;
    uint32_t FPos = 0;
    uint32_t FStart = 0;
    int64_t FLeft;
    bool FStopped = false;
    bool FInSink = false;
};

// Runs a decoder body and settles the output: whatever was decoded is
// handed to the sink, also on an error or when the source threw.
template <typename Body>
TLegacyResult Settle(TOutWin& Out, TBitIn& In, Body&& Run) {
    TLegacyResult r;
    try {
        r = Run();
    } catch (...) {
        if (!Out.InSink()) Out.Flush();
        throw;
    }
    if (r == lrOk && In.Overrun()) r = lrInputEnded;
    Out.Flush();
    if (r == lrOk && Out.Stopped()) r = lrStopped;
    return r;
}

// ------------------------------------------------------------- Shrunk
class TUnshrink {
public:
    static constexpr int kCodes = 8192;  // 13-bit codes
    static constexpr int kFirstFree = 257;
    static constexpr int kStack = kCodes;

    TUnshrink() : FParent(kCodes), FSuffix(kCodes), FInUse(kCodes), FIsParent(kCodes), FStack(kStack) {}

    TLegacyResult Run(TBitIn& In, TOutWin& Out) {
        for (int c = 0; c < 256; ++c) {
            FSuffix[c] = static_cast<uint8_t>(c);
            FInUse[c] = 1;
        }
        int codeSize = 9;
        int prev = -1;
        int freeEnt = kFirstFree;
        while (!Out.Done()) {
            int code = static_cast<int>(In.Get(codeSize));
            if (In.Overrun()) return lrInputEnded;
            if (code == 256) {
                int sub = static_cast<int>(In.Get(codeSize));
                if (In.Overrun()) return lrInputEnded;
                if (sub == 1 && codeSize < 13) {
                    ++codeSize;
                } else if (sub == 2) {
                    freeEnt = PartialClear();
                } else {
                    return lrBadBlock;
                }
                continue;
            }
            int sp;
            if (code < 256 || (code >= kFirstFree && FInUse[code])) {
                sp = Walk(code, 0);
                if (sp < 0) return lrStackOverflow;
            } else if (code == freeEnt && prev >= 0) {
                // The code being defined right now: the previous string
                // followed by its own first character.
                sp = Walk(prev, 1);
                if (sp < 0) return lrStackOverflow;
                FStack[0] = FStack[sp - 1];
            } else {
                return lrBadBlock;
            }
            uint8_t first = FStack[sp - 1];
            while (sp > 0 && !Out.Done()) Out.Put(FStack[--sp]);
            if (prev >= 0 && freeEnt < kCodes) {
                FParent[freeEnt] = static_cast<uint16_t>(prev);
                FSuffix[freeEnt] = first;
                FInUse[freeEnt] = 1;
                while (++freeEnt < kCodes && FInUse[freeEnt]) {
                }
            }
            prev = code;
        }
        return lrOk;
    }

private:
    // Pushes the string of Code onto the stack above Base entries, last
    // character first; returns the stack height, or -1 when it overflows
    // (only a corrupt table, one with a cycle, gets that far).
    int Walk(int Code, int Base) {
        int sp = Base;
        while (Code >= kFirstFree) {
            if (sp >= kStack - 1) return -1;
            FStack[sp++] = FSuffix[Code];
            Code = FParent[Code];
        }
        FStack[sp++] = static_cast<uint8_t>(Code);
        return sp;
    }

    // Frees every code that is no other code's prefix; returns the lowest
    // free code, the next one to be assigned.
    int PartialClear() {
        std::fill(FIsParent.begin(), FIsParent.end(), 0);
        for (int c = kFirstFree; c < kCodes; ++c)
            if (FInUse[c]) FIsParent[FParent[c]] = 1;
        for (int c = kFirstFree; c < kCodes; ++c)
            if (FInUse[c] && !FIsParent[c]) FInUse[c] = 0;
        int c = kFirstFree;
        while (c < kCodes && FInUse[c]) ++c;
        return c;
    }

    std::vector<uint16_t> FParent;
    std::vector<uint8_t> FSuffix;
    std::vector<uint8_t> FInUse;
    std::vector<uint8_t> FIsParent;
    std::vector<uint8_t> FStack;
};

// ------------------------------------------------------------ Reduced
TLegacyResult RunUnreduce(TBitIn& In, TOutWin& Out, int Factor) {
    // Bits needed to pick one member of a follower set of size N.
    static constexpr uint8_t kPickBits[33] = {0, 1, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4,
                                              5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    static constexpr uint8_t kDLE = 144;
    std::vector<std::array<uint8_t, 32>> sets(256);
    std::array<uint8_t, 256> sizes{};
    for (int j = 255; j >= 0; --j) {
        uint32_t n = In.Get(6);
        if (n > 32) return lrBadBlock;
        sizes[j] = static_cast<uint8_t>(n);
        for (uint32_t i = 0; i < n; ++i) sets[j][i] = static_cast<uint8_t>(In.Get(8));
    }
    if (In.Overrun()) return lrInputEnded;

    const uint32_t lengthMask = 0x7Fu >> (Factor - 1);
    const int distShift = 8 - Factor;
    uint8_t last = 0;
    int state = 0;
    uint32_t v = 0;
    int64_t len = 0;
    while (!Out.Done()) {
        // The probabilistic layer yields one byte C.
        uint8_t c;
        int n = sizes[last];
        if (n == 0) {
            c = static_cast<uint8_t>(In.Get(8));
        } else if (In.Get(1)) {
            c = static_cast<uint8_t>(In.Get(8));
        } else {
            uint32_t i = In.Get(kPickBits[n]);
            if (i >= static_cast<uint32_t>(n)) return lrBadBlock;
            c = sets[last][i];
        }
        if (In.Overrun()) return lrInputEnded;
        last = c;
        // The repeat expander consumes it.
        switch (state) {
        case 0:
            if (c != kDLE)
                Out.Put(c);
            else
                state = 1;
            break;
        case 1:
            if (c != 0) {
                v = c;
                len = v & lengthMask;
                state = (static_cast<uint32_t>(len) == lengthMask) ? 2 : 3;
            } else {
                Out.Put(kDLE);
                state = 0;
            }
            break;
        case 2:
            len += c;
            state = 3;
            break;
        default: {
            uint32_t distance = ((v >> distShift) << 8) + c + 1;
            Out.Copy(distance, len + 3);
            state = 0;
            break;
        }
        }
    }
    return lrOk;
}

// ----------------------------------------------------------- Imploded
// A Shannon-Fano tree as a binary tree of nodes plus a lookup table for
// the first kLookBits bits of a code.
class TSFTree {
public:
    static constexpr int kLookBits = 8;

    // Reads the tree's coded bit lengths from the input and builds it;
    // false when the description is inconsistent or ambiguous.
    bool Read(TBitIn& In, int Symbols) {
        std::array<uint8_t, 256> lengths{};
        int bytes = static_cast<int>(In.Get(8)) + 1;
        int k = 0;
        for (int i = 0; i < bytes; ++i) {
            uint32_t b = In.Get(8);
            int count = static_cast<int>(b >> 4) + 1;
            int bits = static_cast<int>(b & 15) + 1;
            if (k + count > Symbols) return false;
            while (count-- > 0) lengths[k++] = static_cast<uint8_t>(bits);
        }
        if (k != Symbols || In.Overrun()) return false;
        return Build(lengths.data(), Symbols);
    }

    // Decodes one symbol; -1 on an undefined node.
    int Decode(TBitIn& In) const {
        In.Need(16);
        uint32_t e = FLook[In.Peek(kLookBits)];
        if (e & kLeaf) {
            In.Drop(static_cast<int>((e >> 16) & 0xFF));
            return static_cast<int>(e & 0xFFFF);
        }
        if (!(e & kNode)) return -1;
        In.Drop(kLookBits);
        int node = static_cast<int>(e & 0xFFFF);
        for (;;) {
            int child = FChild[node][In.Get(1)];
            if (child == 0) return -1;
            if (child < 0) return -child - 1;
            node = child;
        }
    }

private:
    static constexpr uint32_t kLeaf = 1u << 30;
    static constexpr uint32_t kNode = 1u << 29;

    bool Build(const uint8_t* Lengths, int Symbols) {
        // Codes as the format defines them: sort by bit length (stable),
        // then count upwards from the longest codes, the increment being
        // one unit of the current length in a 16-bit left-aligned code.
        std::array<int, 256> order{};
        int n = 0;
        for (int len = 1; len <= 16; ++len)
            for (int s = 0; s < Symbols; ++s)
                if (Lengths[s] == len) order[n++] = s;
        FChild.assign(1, {0, 0});
        uint32_t code = 0, increment = 0;
        int lastLength = 0;
        for (int i = Symbols - 1; i >= 0; --i) {
            code += increment;
            int s = order[i];
            if (Lengths[s] != lastLength) {
                lastLength = Lengths[s];
                increment = 1u << (16 - lastLength);
            }
            if (code > 0xFFFF) return false;  // over-subscribed
            if (!Insert(s, code, lastLength)) return false;
        }
        for (uint32_t p = 0; p < (1u << kLookBits); ++p) FLook[p] = LookUp(p);
        return true;
    }

    // Adds the code (left-aligned in 16 bits, first bit read = top bit).
    bool Insert(int Symbol, uint32_t Code, int Length) {
        int node = 0;
        for (int k = 0; k < Length; ++k) {
            int bit = (Code >> (15 - k)) & 1;
            int16_t child = FChild[node][bit];
            if (k == Length - 1) {
                if (child != 0) return false;  // code already taken
                FChild[node][bit] = static_cast<int16_t>(-Symbol - 1);
                return true;
            }
            if (child < 0) return false;  // a shorter code is its prefix
            if (child == 0) {
                child = static_cast<int16_t>(FChild.size());
                FChild.push_back({0, 0});
                FChild[node][bit] = child;
            }
            node = child;
        }
        return true;
    }

    uint32_t LookUp(uint32_t Bits) const {
        int node = 0;
        for (int k = 0; k < kLookBits; ++k) {
            int child = FChild[node][(Bits >> k) & 1];
            if (child == 0) return 0;
            if (child < 0) return kLeaf | (static_cast<uint32_t>(k + 1) << 16) | static_cast<uint32_t>(-child - 1);
            node = child;
        }
        return kNode | static_cast<uint32_t>(node);
    }

    std::vector<std::array<int16_t, 2>> FChild;
    std::array<uint32_t, 1u << kLookBits> FLook{};
};

TLegacyResult RunExplode(TBitIn& In, TOutWin& Out, bool Window8K, bool LiteralTree) {
    TSFTree literals, lengths, distances;
    if (LiteralTree && !literals.Read(In, 256)) return In.Overrun() ? lrInputEnded : lrAmbiguousTree;
    if (!lengths.Read(In, 64) || !distances.Read(In, 64))
        return In.Overrun() ? lrInputEnded : lrAmbiguousTree;
    const int minMatch = LiteralTree ? 3 : 2;
    const int lowBits = Window8K ? 7 : 6;
    while (!Out.Done()) {
        In.Need(9);
        if (In.Get(1)) {
            int c = LiteralTree ? literals.Decode(In) : static_cast<int>(In.Get(8));
            if (c < 0) return lrAmbiguousTree;
            Out.Put(static_cast<uint8_t>(c));
        } else {
            uint32_t low = In.Get(lowBits);
            int high = distances.Decode(In);
            if (high < 0) return lrAmbiguousTree;
            int len = lengths.Decode(In);
            if (len < 0) return lrAmbiguousTree;
            len += minMatch;
            if (len == 63 + minMatch) len += static_cast<int>(In.Get(8));
            Out.Copy(((static_cast<uint32_t>(high) << lowBits) | low) + 1, len);
        }
        if (In.Overrun()) return lrInputEnded;
    }
    return lrOk;
}

}  // namespace

TLegacyResult qblUnshrink(const TLegacySource& Source, const TLegacySink& Sink, int64_t UnpackedSize) {
    TBitIn in(Source);
    TOutWin out(Sink, UnpackedSize);
    auto decoder = std::make_unique<TUnshrink>();
    return Settle(out, in, [&] { return decoder->Run(in, out); });
}

TLegacyResult qblUnreduce(const TLegacySource& Source, const TLegacySink& Sink, int64_t UnpackedSize,
                          int Factor) {
    if (Factor < 1 || Factor > 4) return lrUnsupported;
    TBitIn in(Source);
    TOutWin out(Sink, UnpackedSize);
    return Settle(out, in, [&] { return RunUnreduce(in, out, Factor); });
}

TLegacyResult qblExplode(const TLegacySource& Source, const TLegacySink& Sink, int64_t UnpackedSize,
                         bool Window8K, bool LiteralTree) {
    TBitIn in(Source);
    TOutWin out(Sink, UnpackedSize);
    return Settle(out, in, [&] { return RunExplode(in, out, Window8K, LiteralTree); });
}

TLegacyResult qblLegacyDecode(uint32_t CompressType, uint16_t BitFlag, int64_t UnpackedSize,
                              const TLegacySource& Source, const TLegacySink& Sink) {
    switch (CompressType) {
    case 1:
        return qblUnshrink(Source, Sink, UnpackedSize);
    case 2:
    case 3:
    case 4:
    case 5:
        return qblUnreduce(Source, Sink, UnpackedSize, static_cast<int>(CompressType) - 1);
    case 6:
        return qblExplode(Source, Sink, UnpackedSize, (BitFlag & 2) != 0, (BitFlag & 4) != 0);
    default:
        return lrUnsupported;
    }
}

const char* LegacyResultText(TLegacyResult Result) {
    switch (Result) {
    case lrOk: return "OK";
    case lrStopped: return "Decoding stopped";
    case lrBadData: return "Corrupt data";
    case lrInputEnded: return "Compressed data ended early";
    case lrBadBlock: return "Bad block";
    case lrAmbiguousTree: return "Ambiguous Shannon-Fano decode tree encountered";
    case lrStackOverflow: return "Stack overflow";
    case lrUnsupported: return "Unsupported compression method";
    }
    return "Unknown error";
}

}  // namespace corvaline
