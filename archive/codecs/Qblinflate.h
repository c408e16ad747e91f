// Inflate decompression: Deflate streams (ZIP method 8) through zlib, and
// Deflate64 streams (ZIP method 9) through the engine's own decoder, both
// behind the zlib-style routines on the engine's stream record.
//
// Driving a decoder:
//   qbl_stream s;                        // zalloc/zfree empty: engine allocator
//   inflateInit_(s, -15, QBL_STREAM_SIZE, is64Bit);
//   loop: s.next_in/avail_in = compressed bytes, s.next_out/avail_out = room;
//         r = _inflate(s, QBL_NO_FLUSH);
//         QBL_OK: progress made, call again (refill input when avail_in is 0);
//         QBL_STREAM_END: all data delivered; avail_in is what follows it;
//         QBL_BUF_ERROR: no progress possible (needs input or output room);
//         QBL_DATA_ERROR: corrupt data (final until inflateReset).
//   inflateEnd(s);
// The mode is chosen per stream when it is initialised, so streams of both
// kinds may be used side by side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/codecs/Qbldeflate.h"

namespace corvaline {

// Initialises a decompressor. WindowBits negative: raw data without zlib
// header or trailer (ZIP uses -15); positive (method 8 only): with a zlib
// header. is64Bit selects Deflate64: window of 2^(|WindowBits| + 1) bytes,
// length code 285 = 3 + 16 extra bits, distance codes 30 and 31, up to 32
// distance codes in dynamic headers. RecordSize must be QBL_STREAM_SIZE.
int inflateInit_(qbl_stream& strm, int windowBits, int recordSize, bool is64Bit = false);
int _inflate(qbl_stream& strm, int flush);
int inflateReset(qbl_stream& strm);
int inflateEnd(qbl_stream& strm);
int inflateSetDictionary(qbl_stream& strm, const uint8_t* dictionary, uint32_t length);

// Inflates a raw Deflate (or, with is64Bit, Deflate64) buffer in memory.
// OutputGuess 0 means the input length rounded up to a multiple of 256.
// Returns the record's crc field (CRC_MASK: decompression leaves it);
// throws EStreamError when the data is corrupt or ends early.
uint32_t qblDecompress_BufToBuf(const uint8_t* Input, int64_t InputLength, std::vector<uint8_t>& Output,
                                int64_t OutputGuess = 0, bool is64Bit = false);
std::string qblDecompress_String(const std::string& Text);
// Inflates a whole raw Deflate stream held in memory whose unpacked size is
// known, through libdeflate (about three times zlib's speed on entries of a
// few KiB). True only when the stream decodes to exactly OutputLength
// bytes; false on anything else (damage, another size), leaving the caller
// to decode the entry the usual way and report what is wrong with it.
bool qblInflateWhole(const uint8_t* Input, int64_t InputLength, uint8_t* Output, int64_t OutputLength);
// Reads up to Count bytes of Input, inflates them and writes the result to
// Output (positioned at 0 afterwards); returns the bytes written.
int64_t qblDecompress_StreamToStream(TStream* Input, TStream* Output, int64_t Count);
// Inflates the whole Input into a new file FileName (only when no such
// file exists and the result is not empty); returns the bytes written.
int64_t qblDecompress_StreamToFile(TStream* Input, const std::string& FileName);

}  // namespace corvaline
