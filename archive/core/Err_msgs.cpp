/*
 * Turns integer error codes into English message texts. FindMessage binary-searches the
 * code-sorted kMessages table. Codes missing from that table but lying in one of kReservedRanges
 * get a generic text built from the number. Any other code gets an empty string. Both public
 * functions use these same two lookups, so IsErrorCode is true exactly when LoadStr returns a
 * non-empty text.
 */
#include "archive/core/Err_msgs.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvaline {
namespace {

// Text points at a string literal with static storage, so the table owns nothing and can stay
// constexpr.
struct TMessage {
    int Code;
    const char* Text;
};

// Codes with their texts; sorted by code.
constexpr TMessage kMessages[] = {
    {25114, "Bad file header"},
    {25116, "Bad block"},
    {25136, "Error writing to file"},
    {25138, "Error closing file"},
    {25151, "File fails CRC check"},
    {25160, "Disk full"},
    {25170, "is not accessible"},
    {25171, "disk is write protected"},
    {25192, "File not found"},
    {25235, "Error opening file"},
    {25244, "Invalid or unsupported archive type for this operation"},
    {25268, "Nothing to do"},
    {25270, "Required event not assigned"},
    {25271, "Required property not assigned"},
    {25293, "Ambiguous Shannon-Fano decode tree encountered"},
    {25299, "Stack overflow"},
    {25326, "Unsupported compression method"},
    {25443, "User canceled"},
    {26517, "Invalid password"},
    {26859, "Nothing to do"},
    {27001, "Name is both a file and a folder"},
    {27002, "Local header names the entry differently; the central directory's name is used"},
    {27003, "Central directory missing or unusable; entries are read from their local headers"},
    {27004, "End of the entry's data not found (archive cut short?)"},
    {27005, "Data need more memory to decode than allowed"},
    {27006, "Authentication failed: wrong password or damaged data"},
    {27007, "File fails CRC check: the local header and the central directory record different CRC-32s"},
    {27008, "Entry has no name (empty, or starting with a NUL byte); it cannot be extracted"},
    {27009, "Entry name would leave the destination folder (\"..\"); not extracted"},
    {27010, "A symbolic link in the entry's path leads outside the destination folder; not extracted"},
    {27011, "Entry name too long for the file system; not extracted"},
};

// Codes that belong to the table but serve archive families, spanned disks
// and libraries this program does not use; no path of the engine reports
// them, so they carry a neutral text naming the code.
constexpr std::pair<int, int> kReservedRanges[] = {
    {25101, 25102}, {25104, 25104}, {25106, 25108}, {25110, 25110}, {25112, 25113},
    {25120, 25123}, {25134, 25135}, {25137, 25137}, {25139, 25140}, {25150, 25150},
    {25152, 25159}, {25172, 25172}, {25176, 25180}, {25190, 25191}, {25193, 25194},
    {25230, 25230}, {25236, 25251}, {25253, 25259}, {25264, 25267}, {25280, 25281},
    {25290, 25290}, {25292, 25292}, {25294, 25298}, {25300, 25300}, {25324, 25328},
    {25350, 25350}, {25355, 25355}, {25402, 25402}, {25446, 25446}, {25450, 25450},
    {25901, 25906}, {26000, 26002}, {26522, 26522}, {26800, 26800}, {26899, 26899},
};

const TMessage* FindMessage(int code) {
    // lower_bound needs kMessages in ascending Code order; an entry placed out of order can make
    // lookups miss. Example: 25161 lands on the 25170 entry, its Code differs, and nullptr is
    // returned.
    auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                               [](const TMessage& m, int c) { return m.Code < c; });
    if (it != std::end(kMessages) && it->Code == code) return it;
    return nullptr;
}

bool IsReserved(int code) {
    // A linear scan over inclusive bounds, so the ranges need no order. For example, 25153 falls
    // in {25152, 25159} and gives true.
    return std::any_of(std::begin(kReservedRanges), std::end(kReservedRanges),
                       [code](const auto& r) { return code >= r.first && code <= r.second; });
}

}  // namespace

std::string LoadStr(int code) {
    // The table is checked first, so 25326 keeps its own text even though it also lies in the
    // reserved range {25324, 25328}.
    if (const TMessage* m = FindMessage(code)) return m->Text;
    if (IsReserved(code)) return "Archive error " + std::to_string(code);
    // An unlisted code, such as 0 or a negative value, gives the empty string.
    return {};
}

// Gives the same answer as testing LoadStr for a non-empty result, without building any string.
bool IsErrorCode(int code) { return FindMessage(code) != nullptr || IsReserved(code); }

}  // namespace corvaline
