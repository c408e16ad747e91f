/*
 * Decodes Deflate and Deflate64 bit streams into the decoder's own buffer and hands the bytes to
 * the caller in pieces. Static alphabets give each symbol a packed table entry, BuildTable turns
 * code lengths into two-level lookup tables, and the fixed-code tables are built once per mode.
 * Inflate alternates Deliver, which copies decoded bytes out, with Decode, a state machine over
 * block headers, stored blocks, dynamic table headers and literal/length/distance codes. Decode
 * works on local copies of the bit buffer and writes them back on leaving, so it can stop whenever
 * input or buffer room runs out and resume in the same state. History is slid to the buffer's
 * front only once every decoded byte has been delivered.
 */
#include "archive/codecs/Qblinflate64.h"

#include <algorithm>
#include <cstring>

#include "archive/codecs/Qbldeflate.h"

namespace corvaline {

namespace {

// ------------------------------------------------------- table entries
// A table entry packs the bits to drop (0-7), an operation (8-15) and a
// value (16-31): a literal byte, a base length or distance, or where a
// second-level table starts.
constexpr uint32_t kOpLiteral = 0x00;
// The low five bits of the operation hold the extra-bit count read back as op & 31; 0x20 | 16
// still yields 16 for Deflate64 length code 285.
constexpr uint32_t kOpBase = 0x20;     // | extra bits (0..16)
// The low four bits hold the second-level width read back as op & 15. The value field is the
// sub-table's start index.
constexpr uint32_t kOpSub = 0x40;      // | bits indexing the second level
constexpr uint32_t kOpEnd = 0x80;      // end of block
// IsLink sees neither this nor kOpEnd as a link, and neither has the kOpBase bit, so both decode
// loops reach their failure or end branches on them.
constexpr uint32_t kOpInvalid = 0xC0;  // no such code

// Example: Entry(kOpBase | 2, 19, 0) packs value 19 in bits 16-31, operation 0x22 in bits 8-15 and
// no bit count. BuildTable ORs the code length into the low byte later.
constexpr uint32_t Entry(uint32_t Op, uint32_t Val, uint32_t Bits) { return Bits | Op << 8 | Val << 16; }
inline unsigned EBits(uint32_t E) { return E & 0xFF; }
inline unsigned EOp(uint32_t E) { return (E >> 8) & 0xFF; }
inline unsigned EVal(uint32_t E) { return E >> 16; }
// Only the top two operation bits are compared, so base entries 0x20-0x30 with their extra-bit
// counts are never taken for links.
inline bool IsLink(uint32_t E) { return (EOp(E) & 0xC0) == kOpSub; }

// It takes one bit, so a lookup needs only one available bit before the invalid operation is seen.
constexpr uint32_t kInvalidEntry = Entry(kOpInvalid, 0, 1);

// Length codes 257..285 and distance codes 0..31.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Codes 30 and 31 (bases 32769 and 49153, 14 extra bits) reach back as far as 65536 bytes and are
// valid only in Deflate64.
constexpr uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which the lengths of the 19 code-length symbols arrive in a dynamic header.
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol of an alphabet decodes to, bits left out.
struct TAlphabets {
    // Literal/length symbols 0-287. 286 and 287 occur in the fixed code but decode as invalid.
    uint32_t Len[288];
    uint32_t Dist[32];
    uint32_t CodeLen[19];

    // Every entry leaves the bit-count byte at 0 so BuildTable can OR a code length into it.
    explicit TAlphabets(bool Deflate64) {
        for (uint32_t s = 0; s < 256; ++s) Len[s] = Entry(kOpLiteral, s, 0);
        Len[256] = Entry(kOpEnd, 0, 0);
        for (uint32_t s = 0; s < 29; ++s) Len[257 + s] = Entry(kOpBase | kLenExtra[s], kLenBase[s], 0);
        // Deflate64 turns code 285 into base 3 with 16 extra bits, covering lengths 3 to 65538.
        if (Deflate64) Len[285] = Entry(kOpBase | 16, 3, 0);
        // The bit count is cleared so the length BuildTable ORs in is not mixed with
        // kInvalidEntry's own 1.
        Len[286] = Len[287] = kInvalidEntry & ~0xFFu;
        for (uint32_t s = 0; s < 32; ++s) Dist[s] = Entry(kOpBase | kDistExtra[s], kDistBase[s], 0);
        // Plain Deflate's fixed distance code still assigns codes 30 and 31, so they must decode
        // as invalid there.
        if (!Deflate64) Dist[30] = Dist[31] = kInvalidEntry & ~0xFFu;
        for (uint32_t s = 0; s < 19; ++s) CodeLen[s] = Entry(kOpLiteral, s, 0);
    }
};

// Function-local statics: each set is built once on first call, and C++ makes that first
// initialisation thread-safe.
const TAlphabets& Alphabets(bool Deflate64) {
    static const TAlphabets plain(false), wide(true);
    return Deflate64 ? wide : plain;
}

// Reverses the low Length bits. Example: Reverse(0b110, 3) gives 0b011.
unsigned Reverse(unsigned Code, unsigned Length) {
    unsigned r = 0;
    while (Length-- > 0) {
        r = r << 1 | (Code & 1);
        Code >>= 1;
    }
    return r;
}

enum TBuildResult { brOk, brOversubscribed, brIncomplete, brEmpty, brTooBig };

// Builds a canonical Huffman decoding table from code lengths (0..15):
// a root table of 2^Root entries indexed by the next Root input bits, and
// second-level tables for longer codes. An empty code set leaves a table
// of invalid entries and reports brEmpty; an incomplete set is accepted
// only when it has a single code or AllowIncomplete is set.
TBuildResult BuildTable(const uint16_t* Lens, unsigned N, const uint32_t* Symbols, unsigned Root, uint32_t* Table,
                        unsigned TableMax, bool AllowIncomplete = false) {
    // Symbols of length 0 are counted and then cleared, so they take no codes.
    unsigned count[16] = {};
    for (unsigned i = 0; i < N; ++i) ++count[Lens[i]];
    count[0] = 0;
    // left is the count of unused codes at the current length. It starts at 1 and doubles per
    // length before the used codes are subtracted. Example: lengths {1,2,2} give 1, then 2-1=1,
    // then 2-2=0, which is complete. A negative value means more codes than fit.
    int left = 1;
    unsigned codes = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        left = (left << 1) - static_cast<int>(count[len]);
        if (left < 0) return brOversubscribed;
        codes += count[len];
    }
    const unsigned rootSize = 1u << Root;
    // The root is filled before the empty check, so an empty code decodes every bit pattern as
    // invalid.
    std::fill(Table, Table + rootSize, kInvalidEntry);
    if (codes == 0) return brEmpty;
    // A single code is accepted even though half the space is unused. That lets a dynamic header
    // have one distance code.
    if (left > 0 && codes > 1 && !AllowIncomplete) return brIncomplete;

    // Canonical codes, numbered by length and then by symbol; the table
    // is indexed by the bits in reading order, so each code is reversed.
    unsigned next[16] = {};
    // First canonical code of each length: code = (previous code + count of the shorter length) <<
    // 1, with count[0] already 0.
    for (unsigned len = 1, code = 0; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    // Second-level tables: one per root prefix of the longer codes, as
    // wide as the longest code under it needs.
    uint8_t subBits[1u << 10] = {};
    // Indexed by a root prefix, so Root may be at most 10. codeOf's 288 slots bound N.
    uint16_t subStart[1u << 10] = {};
    unsigned codeOf[288] = {};
    for (unsigned s = 0; s < N; ++s) {
        unsigned len = Lens[s];
        if (len == 0) continue;
        // Deflate sends Huffman codes most significant bit first while bits are read from the low
        // end, so each code is stored reversed.
        codeOf[s] = Reverse(next[len]++, len);
        if (len > Root) {
            unsigned p = codeOf[s] & (rootSize - 1);
            // A sub-table is as wide as the longest code under its prefix minus the root bits.
            subBits[p] = static_cast<uint8_t>(std::max<unsigned>(subBits[p], len - Root));
        }
    }
    // Sub-tables follow the root in prefix order. brTooBig is reported when they would pass
    // TableMax.
    unsigned used = rootSize;
    for (unsigned p = 0; p < rootSize; ++p) {
        if (subBits[p] == 0) continue;
        unsigned size = 1u << subBits[p];
        if (used + size > TableMax) return brTooBig;
        subStart[p] = static_cast<uint16_t>(used);
        std::fill(Table + used, Table + used + size, kInvalidEntry);
        // The link's bit count is Root, so DECODE first makes sure the root bits are there and
        // then drops them as sub.
        Table[p] = Entry(kOpSub | subBits[p], used, Root);
        used += size;
    }
    for (unsigned s = 0; s < N; ++s) {
        unsigned len = Lens[s];
        if (len == 0) continue;
        unsigned rev = codeOf[s];
        if (len <= Root) {
            // A code shorter than Root fills every root slot whose low len bits match it. Example:
            // Root 9, len 7 gives 4 slots, 128 apart.
            for (unsigned j = rev; j < rootSize; j += 1u << len) Table[j] = Symbols[s] | len;
        } else {
            unsigned p = rev & (rootSize - 1);
            uint32_t* sub = Table + subStart[p];
            // Sub-table entries keep only len - Root bits, since the root bits are dropped
            // separately.
            for (unsigned j = rev >> Root; j < (1u << subBits[p]); j += 1u << (len - Root))
                sub[j] = Symbols[s] | (len - Root);
        }
    }
    return brOk;
}

// The fixed-code tables of one mode, built on first use.
struct TFixedTables {
    // Fixed codes are sized like the dynamic tables, so the same decoding paths serve both.
    uint32_t Len[TInflate64::kLenTableMax];
    uint32_t Dist[TInflate64::kDistTableMax];

    explicit TFixedTables(bool Deflate64) {
        // Fixed Deflate lengths: 8 bits for 0-143, 9 for 144-255, 7 for 256-279, 8 for 280-287.
        // Every distance code has 5 bits.
        uint16_t lens[288];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        const TAlphabets& a = Alphabets(Deflate64);
        BuildTable(lens, 288, a.Len, TInflate64::kLenRoot, Len, TInflate64::kLenTableMax);
        std::fill(lens, lens + 32, 5);
        // Plain Deflate uses 30 of the 32 five-bit codes, which leaves the code incomplete.
        // AllowIncomplete admits it, and the results are not checked.
        BuildTable(lens, Deflate64 ? 32 : 30, a.Dist, TInflate64::kDistRoot, Dist, TInflate64::kDistTableMax,
                   true);
    }
};

const TFixedTables& FixedTables(bool Deflate64) {
    static const TFixedTables plain(false), wide(true);
    return Deflate64 ? wide : plain;
}

// Bit positions in the bit buffer assume byte i lands at bits 8i to 8i+7, which holds for
// little-endian order.
inline uint64_t Load64(const uint8_t* P) {
    uint64_t v;
    std::memcpy(&v, P, 8);
    return v;  // little-endian host
}

}  // namespace

// WindowLog is clamped to 8-16. Example: 15 gives a 32768-byte distance limit, and 20 gives 65536.
TInflate64::TInflate64(bool Deflate64, int WindowLog)
    : FDeflate64(Deflate64), FWindowSize(1u << std::clamp(WindowLog, 8, 16)) {
    // Both fixed table sets exist from the first stream on, so nothing is
    // built lazily while a stream of the other mode is being decoded.
    FixedTables(false);
    FixedTables(true);
}

// Returns to reading a block header from an empty bit buffer. Tables are not cleared, since each
// block sets its own table pointers.
void TInflate64::Reset() {
    FHold = 0;
    FBits = 0;
    FMode = mHead;
    FLast = false;
    FLength = FOffset = 0;
    FExtra = 0;
    FPos = FDeliv = 0;
    FMessage = nullptr;
}

// mBad stays set: Decode and Inflate stop at once on it, and only Reset leaves it.
void TInflate64::Fail(const char* Why) {
    FMode = mBad;
    FMessage = Why;
}

// FDeliv never passes FPos. Bytes between them are decoded but not yet handed out.
void TInflate64::Deliver(uint8_t*& NextOut, uint32_t& AvailOut) {
    uint32_t n = std::min(FPos - FDeliv, AvailOut);
    if (n == 0) return;
    std::memcpy(NextOut, FBuf + FDeliv, n);
    NextOut += n;
    AvailOut -= n;
    FDeliv += n;
}

// Keeps the last kHistory bytes at the front; called only when everything
// decoded has been delivered.
void TInflate64::Slide() {
    // After the move, distances are still measured from the buffer start, so the last kHistory
    // bytes stay reachable.
    std::memmove(FBuf, FBuf + FPos - kHistory, kHistory);
    FPos = FDeliv = kHistory;
}

int TInflate64::Inflate(const uint8_t*& NextIn, uint32_t& AvailIn, uint8_t*& NextOut, uint32_t& AvailOut,
                        int Flush) {
    // Starting counts used to judge at the end whether this call made any progress.
    const uint32_t in0 = AvailIn, out0 = AvailOut;
    for (;;) {
        // Delivery comes first, so output left from a stream that has finished or failed still
        // goes out.
        Deliver(NextOut, AvailOut);
        if (FMode == mDone || FMode == mBad) break;
        // The history may move once everything decoded is delivered. With
        // no output room left, decoding goes on into the buffer's room.
        if (FDeliv == FPos && FPos > kBufSize - 1024) Slide();
        // False means nothing changed, such as no input left or the buffer full with no room to
        // deliver, so looping again would gain nothing.
        if (!Decode(NextIn, AvailIn)) break;
    }
    if (FMode == mBad) return QBL_DATA_ERROR;
    // The end is reported only once every decoded byte is delivered. Until then the caller gets
    // QBL_OK and must call again with more room.
    if (FMode == mDone && FDeliv == FPos) return QBL_STREAM_END;
    // With QBL_FINISH an unfinished stream is reported as QBL_BUF_ERROR even when this call made
    // progress.
    if (Flush == QBL_FINISH) return QBL_BUF_ERROR;
    return (in0 != AvailIn || out0 != AvailOut) ? QBL_OK : QBL_BUF_ERROR;
}

bool TInflate64::BuildDynamicTables() {
    const TAlphabets& a = Alphabets(FDeflate64);
    // Without a code for symbol 256 the block could never end.
    if (FLens[256] == 0) {
        Fail("invalid code -- missing end-of-block");
        return false;
    }
    // FLens holds the literal/length lengths first and the distance lengths right after them at
    // index FNLen.
    TBuildResult r = BuildTable(FLens, FNLen, a.Len, kLenRoot, FLenTable, kLenTableMax);
    if (r != brOk) {
        Fail(r == brOversubscribed ? "oversubscribed literal/length tree" : "incomplete literal/length tree");
        return false;
    }
    r = BuildTable(FLens + FNLen, FNDist, a.Dist, kDistRoot, FDistTable, kDistTableMax);
    if (r == brEmpty && FNLen == 257) r = brOk;  // literals only: no distance needed
    if (r != brOk) {
        Fail(r == brOversubscribed ? "oversubscribed distance tree"
             : r == brEmpty        ? "empty distance tree with lengths"
                                   : "incomplete distance tree");
        return false;
    }
    // From here on the block uses this stream's own tables instead of the shared fixed ones.
    FLenCode = FLenTable;
    FDistCode = FDistTable;
    return true;
}

// Decodes until the input runs out, the buffer is full, the stream ends or
// the data proves corrupt. True when anything changed.
bool TInflate64::Decode(const uint8_t*& NextIn, uint32_t& AvailIn) {
    // State is copied into locals for the hot paths and written back only at leave.
    const uint8_t* in = NextIn;
    const uint8_t* const inEnd = NextIn + AvailIn;
    uint64_t hold = FHold;
    unsigned bits = FBits;
    uint8_t* out = FBuf + FPos;
    uint8_t* const outEnd = FBuf + kBufSize;
    // A change of mode alone also counts as progress, such as reading a header without output.
    const TMode startMode = FMode;

// Running out of input jumps to leave with the partly filled hold intact. FHold keeps those bits,
// so the next call resumes where it stopped.
#define PULLBYTE()                                  \
    do {                                            \
        if (in == inEnd) goto leave;                \
        hold |= static_cast<uint64_t>(*in++) << bits; \
        bits += 8;                                  \
    } while (0)
#define NEEDBITS(n)                \
    do {                           \
        while (bits < (unsigned)(n)) PULLBYTE(); \
    } while (0)
// The low n bits of the bit buffer, not yet dropped.
#define BITS(n) static_cast<unsigned>(hold & ((uint64_t{1} << (n)) - 1))
#define DROPBITS(n)  \
    do {             \
        hold >>= (n); \
        bits -= (n); \
    } while (0)
// Looks up the next code of Table (root bits Root) into `here` without
// dropping it; `sub` is the root bits to drop first (0 or Root).
#define DECODE(Table, Root)                                                   \
    do {                                                                      \
        for (;;) {                                                            \
            here = (Table)[BITS(Root)];                                       \
            if (EBits(here) <= bits) break;                                   \
            PULLBYTE();                                                       \
        }                                                                     \
        sub = 0;                                                              \
        if (IsLink(here)) {                                                   \
            const uint32_t link = here;                                       \
            for (;;) {                                                        \
                here = (Table)[EVal(link) + ((hold >> (Root)) & ((1u << (EOp(link) & 15)) - 1))]; \
                if ((Root) + EBits(here) <= bits) break;                      \
                PULLBYTE();                                                   \
            }                                                                 \
            sub = (Root);                                                     \
        }                                                                     \
    } while (0)

    // Set by DECODE: here is the final entry, and sub is the root bits to drop before its own bit
    // count.
    uint32_t here;
    unsigned sub;
    for (;;) {
        switch (FMode) {
        case mHead: {
            // FLast comes from the previous header, so after the last block's end code the stream
            // finishes without reading more input.
            if (FLast) {
                FMode = mDone;
                goto leave;
            }
            NEEDBITS(3);
            // Bit 0 is BFINAL and bits 1-2 the block type. Example: low bits 101 give last = true
            // and type 2, a dynamic block.
            FLast = BITS(1) != 0;
            unsigned type = BITS(3) >> 1;
            DROPBITS(3);
            if (type == 0) {
                FMode = mStored;
            } else if (type == 1) {
                const TFixedTables& f = FixedTables(FDeflate64);
                FLenCode = f.Len;
                FDistCode = f.Dist;
                FMode = mLen;
            } else if (type == 2) {
                FMode = mTable;
            } else {
                Fail("invalid block type");
                goto leave;
            }
            break;
        }
        case mStored:
            DROPBITS(bits & 7);  // to a byte boundary; no whole bytes are held here
            // The 16-bit length and its one's complement. Example: LEN 0x0005 needs NLEN 0xFFFA.
            NEEDBITS(32);
            if ((hold & 0xFFFF) != ((hold >> 16) ^ 0xFFFF)) {
                Fail("invalid stored block lengths");
                goto leave;
            }
            FLength = BITS(16);
            DROPBITS(32);
            FMode = mCopy;
            break;
        case mCopy: {
            // Stored data is done, so the next block header follows.
            if (FLength == 0) {
                FMode = mHead;
                break;
            }
            // The copy is bounded by the bytes left in the block, the input at hand and the buffer
            // room.
            uint32_t n = std::min<uint32_t>({FLength, static_cast<uint32_t>(inEnd - in),
                                             static_cast<uint32_t>(outEnd - out)});
            // Out of input or buffer room: FLength keeps the remainder for the next call.
            if (n == 0) goto leave;
            std::memcpy(out, in, n);
            out += n;
            in += n;
            FLength -= n;
            break;
        }
        case mTable:
            // HLIT (5 bits) + 257, HDIST (5 bits) + 1 and HCLEN (4 bits) + 4, read together so a
            // stall cannot split them.
            NEEDBITS(14);
            FNLen = BITS(5) + 257;
            DROPBITS(5);
            FNDist = BITS(5) + 1;
            DROPBITS(5);
            FNCode = BITS(4) + 4;
            DROPBITS(4);
            // Deflate64 admits up to 288 length and 32 distance symbols. Plain Deflate caps them
            // at 286 and 30.
            if (!FDeflate64 && (FNLen > 286 || FNDist > 30)) {
                Fail("too many length or distance symbols");
                goto leave;
            }
            FHave = 0;
            FMode = mLenLens;
            break;
        case mLenLens: {
            // FHave carries over between calls, so the lengths may arrive across several input
            // refills.
            while (FHave < FNCode) {
                NEEDBITS(3);
                FLens[kCodeLenOrder[FHave++]] = static_cast<uint16_t>(BITS(3));
                DROPBITS(3);
            }
            while (FHave < 19) FLens[kCodeLenOrder[FHave++]] = 0;
            // TableMax equals the root size, so no sub-tables are allowed. Lengths of at most 7
            // bits never need one.
            if (BuildTable(FLens, 19, Alphabets(FDeflate64).CodeLen, kCodeLenRoot, FCodeLenTable,
                           1u << kCodeLenRoot) != brOk) {
                Fail("invalid code lengths set");
                goto leave;
            }
            FHave = 0;
            FMode = mCodeLens;
            break;
        }
        case mCodeLens: {
            while (FHave < FNLen + FNDist) {
                DECODE(FCodeLenTable, kCodeLenRoot);
                // Symbols 0-15 are literal lengths. 16 repeats the previous length 3-6 times, 17
                // gives 3-10 zeros, and 18 gives 11-138 zeros.
                unsigned sym = EVal(here);
                unsigned len = EBits(here);
                if (sym < 16) {
                    DROPBITS(len);
                    FLens[FHave++] = static_cast<uint16_t>(sym);
                    continue;
                }
                unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                // The symbol and its extra bits are gathered before anything is dropped. A stall
                // therefore leaves the symbol unread, and the next call decodes it again whole.
                NEEDBITS(len + extra);
                DROPBITS(len);
                unsigned value = 0;
                unsigned copy;
                if (sym == 16) {
                    // A repeat needs an earlier length to copy.
                    if (FHave == 0) {
                        Fail("invalid bit length repeat");
                        goto leave;
                    }
                    value = FLens[FHave - 1];
                    copy = 3 + BITS(2);
                } else if (sym == 17) {
                    copy = 3 + BITS(3);
                } else {
                    copy = 11 + BITS(7);
                }
                DROPBITS(extra);
                // Repeats may run from the length lengths into the distance lengths, but not past
                // HLIT + HDIST.
                if (FHave + copy > FNLen + FNDist) {
                    Fail("invalid bit length repeat");
                    goto leave;
                }
                while (copy-- > 0) FLens[FHave++] = static_cast<uint16_t>(value);
            }
            if (!BuildDynamicTables()) goto leave;
            FMode = mLen;
            break;
        }
        case mLen: {
            // With 16 input bytes left, the fast loop's two 8-byte refills per iteration never
            // read past the input.
            if (inEnd - in >= 16 && out < outEnd - 320) {
                // ------------------------------------------ the fast loop
                // Enough input for two refills and room for a short match:
                // decode without input checks, refilling 64 bits at a time.
                const uint32_t* const lcode = FLenCode;
                const uint32_t* const dcode = FDistCode;
                const uint8_t* const inLimit = inEnd - 16;
                uint8_t* const outLimit = outEnd - 320;
                // Same distance limit as the slow path, kept in a local for the loop.
                const uint32_t window = FWindowSize;
                constexpr uint64_t lmask = (1u << kLenRoot) - 1;
                constexpr uint64_t dmask = (1u << kDistRoot) - 1;
// Fills hold to 56-63 bits. Example: bits 10 shifts the load by 10 and advances 53 >> 3 = 6 bytes,
// giving 58 bits. The unneeded high bytes are the same ones the next refill ORs in at the same
// positions, so they do no harm.
#define REFILL()                                  \
    do {                                          \
        hold |= Load64(in) << bits;               \
        in += (63 - bits) >> 3;                   \
        bits |= 56;                               \
    } while (0)
                // Each iteration decodes one match or up to two literals and repeats while input
                // and room stay above the limits.
                do {
                    REFILL();
                    uint32_t e = lcode[hold & lmask];
                    if (EOp(e) == kOpLiteral) {
                        // A literal leaves at least 41 bits: try a second one.
                        hold >>= EBits(e);
                        bits -= EBits(e);
                        *out++ = static_cast<uint8_t>(EVal(e));
                        e = lcode[hold & lmask];
                        if (EOp(e) == kOpLiteral) {
                            hold >>= EBits(e);
                            bits -= EBits(e);
                            *out++ = static_cast<uint8_t>(EVal(e));
                            continue;
                        }
                    }
                    // Drop the root bits, then index the sub-table with its op & 15 width.
                    if (IsLink(e)) {
                        hold >>= kLenRoot;
                        bits -= kLenRoot;
                        e = lcode[EVal(e) + (hold & ((1u << (EOp(e) & 15)) - 1))];
                    }
                    hold >>= EBits(e);
                    bits -= EBits(e);
                    unsigned op = EOp(e);
                    if (op == kOpLiteral) {
                        *out++ = static_cast<uint8_t>(EVal(e));
                        continue;
                    }
                    // Neither literal nor length: end of block or an invalid code. break leaves
                    // the loop with FMode set to mHead or mBad.
                    if (!(op & kOpBase)) {
                        if (op == kOpEnd)
                            FMode = mHead;
                        else
                            Fail("invalid literal/length code");
                        break;
                    }
                    // Up to 16 extra bits for Deflate64 code 285. The code and extra bits take at
                    // most 31 of the 56 or more, and the second refill restores room for the
                    // distance code and its 14 extra bits.
                    unsigned extra = op & 31;
                    uint32_t len = EVal(e) + static_cast<uint32_t>(hold & ((uint64_t{1} << extra) - 1));
                    hold >>= extra;
                    bits -= extra;
                    REFILL();
                    e = dcode[hold & dmask];
                    if (IsLink(e)) {
                        hold >>= kDistRoot;
                        bits -= kDistRoot;
                        e = dcode[EVal(e) + (hold & ((1u << (EOp(e) & 15)) - 1))];
                    }
                    hold >>= EBits(e);
                    bits -= EBits(e);
                    op = EOp(e);
                    if (!(op & kOpBase)) {
                        Fail("invalid distance code");
                        break;
                    }
                    extra = op & 31;
                    uint32_t dist = EVal(e) + static_cast<uint32_t>(hold & ((uint64_t{1} << extra) - 1));
                    hold >>= extra;
                    bits -= extra;
                    // The source must lie inside the buffer, whose front holds the slid history,
                    // and within the window.
                    if (dist > static_cast<uint32_t>(out - FBuf) || dist > window) {
                        Fail("invalid distance too far back");
                        break;
                    }
                    // The match goes to mMatch, which copies it in parts while Inflate delivers
                    // and slides.
                    if (len > static_cast<uint32_t>(outEnd - out)) {
                        // Longer than the room left: the slow path copies it
                        // in parts while the buffer is emptied.
                        FLength = len;
                        FOffset = dist;
                        FMode = mMatch;
                        break;
                    }
                    const uint8_t* src = out - dist;
                    uint8_t* const end = out + len;
                    // With dist at least 16, each 16-byte chunk reads only bytes already written.
                    // The last chunk may run past end into buffer room that later output
                    // overwrites. Example: dist 20, len 5 copies 16 bytes, then out is set back to
                    // end.
                    if (dist >= 16) {
                        do {
                            std::memcpy(out, src, 16);
                            out += 16;
                            src += 16;
                        } while (out < end);
                    } else if (dist >= 8) {
                        do {
                            std::memcpy(out, src, 8);
                            out += 8;
                            src += 8;
                        } while (out < end);
                    } else if (dist == 1) {
                        // A distance of 1 repeats a single byte, so a fill does it. Distances 2-7
                        // are copied byte by byte, because chunks would read bytes not yet
                        // written.
                        std::memset(out, *src, len);
                    } else {
                        while (out < end) *out++ = *src++;
                    }
                    out = end;
                } while (in < inLimit && out < outLimit);
#undef REFILL
                // Give back the whole bytes the bit buffer read ahead.
                in -= bits >> 3;
                // Example: 21 bits held returns 2 bytes to the input and keeps 5 bits.
                bits &= 7;
                // Bits above the count are cleared because PULLBYTE ORs each new byte in at
                // position bits and relies on zeros there.
                hold &= (uint64_t{1} << bits) - 1;
                // Otherwise break dispatches on FMode again, back to mLen, to mHead after an end
                // code, or to mMatch.
                if (FMode == mBad) goto leave;
                break;
            }
            // The slow path needs at least one byte of room, enough for a literal.
            if (out == outEnd) goto leave;
            // DECODE may stop for input here. Nothing is dropped until the whole code is present.
            DECODE(FLenCode, kLenRoot);
            unsigned op = EOp(here);
            if (op == kOpLiteral) {
                // Drops the root bits of a link, if any, plus the entry's own bits.
                DROPBITS(sub + EBits(here));
                *out++ = static_cast<uint8_t>(EVal(here));
                break;
            }
            if (op & kOpBase) {
                DROPBITS(sub + EBits(here));
                // The base length is stored, so the extra bits can arrive in a later call.
                FLength = EVal(here);
                FExtra = op & 31;
                FMode = mLenExt;
                break;
            }
            if (op == kOpEnd) {
                DROPBITS(sub + EBits(here));
                FMode = mHead;
                break;
            }
            Fail("invalid literal/length code");
            goto leave;
        }
        case mLenExt:
            // Up to 16 extra bits. A stall resumes here with FLength kept.
            NEEDBITS(FExtra);
            FLength += BITS(FExtra);
            DROPBITS(FExtra);
            FMode = mDist;
            break;
        case mDist: {
            DECODE(FDistCode, kDistRoot);
            unsigned op = EOp(here);
            if (!(op & kOpBase)) {
                Fail("invalid distance code");
                goto leave;
            }
            DROPBITS(sub + EBits(here));
            FOffset = EVal(here);
            FExtra = op & 31;
            FMode = mDistExt;
            break;
        }
        case mDistExt:
            NEEDBITS(FExtra);
            FOffset += BITS(FExtra);
            DROPBITS(FExtra);
            // Same limits as the fast loop: inside the buffer and no further back than the window.
            if (FOffset > static_cast<uint32_t>(out - FBuf) || FOffset > FWindowSize) {
                Fail("invalid distance too far back");
                goto leave;
            }
            FMode = mMatch;
            break;
        case mMatch: {
            // The match is copied byte by byte so that overlapping matches repeat correctly. When
            // the buffer fills, the remainder waits for Inflate to deliver and slide.
            uint32_t n = std::min(FLength, static_cast<uint32_t>(outEnd - out));
            if (n == 0) goto leave;
            const uint8_t* src = out - FOffset;
            for (uint32_t i = 0; i < n; ++i) out[i] = src[i];
            out += n;
            FLength -= n;
            // The match is done, so the next code is a literal, length or end.
            if (FLength == 0) FMode = mLen;
            break;
        }
        case mDone:
        case mBad:
            goto leave;
        }
    }

leave:
#undef PULLBYTE
#undef NEEDBITS
#undef BITS
#undef DROPBITS
#undef DECODE
    // Output is counted against FPos before it is updated, and input against the caller's pointer
    // before it moves.
    const bool changed = in != NextIn || out != FBuf + FPos || FMode != startMode;
    AvailIn -= static_cast<uint32_t>(in - NextIn);
    NextIn = in;
    // Bits already taken from consumed input bytes are kept here for the next call.
    FHold = hold;
    FBits = bits;
    FPos = static_cast<uint32_t>(out - FBuf);
    return changed;
}

}  // namespace corvaline
