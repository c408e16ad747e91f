// Deflating one large input on several threads.
//
// The input is cut into blocks. Each block is deflated on a worker with the
// 32 KiB of input before it as preset dictionary and ends with a sync flush
// (an empty stored block that leaves the data on a byte boundary), the last
// one with the final block instead; laid end to end in input order they
// form one ordinary raw Deflate stream that any inflater reads as if one
// compressor had written it. The CRC-32 of each block is taken on its
// worker and the block CRCs are joined with crc32_combine.
//
// The calling thread reads the input, writes (and enciphers) the output in
// order, counts the bytes-left counter down, fires the progress event and
// watches the cancel byte, so the callers see the same events from the
// same thread as with the single compressor. The bytes differ from those
// of one compressor (block ends and dictionaries), the content does not.
// Memory stays bounded: at most two blocks per worker are in flight.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/codecs/Qbldeflate.h"
#include "archive/core/Qblstreams.h"

namespace corvaline {

// Input bytes per block.
inline std::atomic<int64_t> qblParDeflateBlockSize{int64_t{1} << 20};
// Inputs shorter than this keep the single compressor. Smaller files are
// spread over the threads by the writer's pack-ahead (which takes files up
// to 8 MiB) and gain little from splitting; tests lower it (or raise it to
// keep single-compressor output) to reach every path with small files.
inline std::atomic<int64_t> qblParDeflateMinInput{(int64_t{8} << 20) + 1};
// Workers for one input at most (memory: two blocks and their output each).
constexpr int qblParDeflateMaxWorkers = 16;

// True when an input of Size bytes with Threads threads and WindowBits is
// deflated in parallel by qblCompressStreamProc.
bool qblUseParDeflate(int64_t Size, int Threads, int WindowBits);

// Deflates the whole Input (from position 0) into Output at its current
// position with Threads workers, in blocks of BlockSize bytes (raw
// Deflate, the level of DeflateType, memory level 8, default strategy).
// Plus as for qblCompressStreamProc: crc is the start register, encrypted
// enciphers the output (and leaves Crc alone), bytes_left falls by the
// input bytes as their output is written, and a set cancel byte stops it
// (result false; nothing more is written). OnProgress fires after each
// written block with a sender whose Position() is the input bytes done.
// Crc receives the finished CRC-32 unless encrypted. Raises what reading
// or writing raises (after the workers have stopped), EStreamError when
// the compressor fails and EOutOfMemory when it cannot start.
bool qblParDeflateStream(TStream32& Input, TStream32& Output, const qbl_stream_plus& Plus, uint32_t& Crc,
                         TDeflateType DeflateType, const TProgressEvent& OnProgress, int Threads,
                         int64_t BlockSize);

}  // namespace corvaline
