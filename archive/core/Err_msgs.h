// The engine's message table: every error the archive components report is
// an integer code that is also the identifier of its English text here.
#pragma once

#include <string>

namespace corvaline {

// Codes reported on the reading, writing and file-service paths.
constexpr int ecBadFileHeader = 25114;
constexpr int ecBadBlock = 25116;
constexpr int ecWriteError = 25136;
constexpr int ecCloseError = 25138;
constexpr int ecCrcError = 25151;
constexpr int ecDiskFull = 25160;
constexpr int ecNotAccessible = 25170;
constexpr int ecWriteProtected = 25171;
constexpr int ecFileNotFound = 25192;
constexpr int ecOpenError = 25235;
constexpr int ecInvalidArcType = 25244;
constexpr int ecNothingToDo = 25268;
constexpr int ecEventNotAssigned = 25270;
constexpr int ecPropertyNotAssigned = 25271;
constexpr int ecAmbiguousTree = 25293;
constexpr int ecStackOverflow = 25299;
constexpr int ecUnsupportedMethod = 25326;
constexpr int ecUserCanceled = 25443;
constexpr int ecInvalidPassword = 26517;
constexpr int ecNothingToDelete = 26859;

// Codes of the reader beyond the original table.
constexpr int ecFileAndFolder = 27001;       // a name that is a file in one entry and a folder in another
constexpr int ecNameMismatch = 27002;        // the local header names the entry differently (a warning)
constexpr int ecCentralDirMissing = 27003;   // the archive is read by the local-header walk
constexpr int ecDataEndNotFound = 27004;     // no data descriptor found behind an entry's data
constexpr int ecMemoryLimit = 27005;         // a dictionary or window beyond the decoder's memory cap
constexpr int ecAuthFailed = 27006;          // a WinZip AES entry's authentication code does not match
constexpr int ecCrcMismatch = 27007;         // the local header's and the central record's CRC-32 differ
constexpr int ecNoName = 27008;              // an entry's name is empty or starts with NUL
constexpr int ecNameLeavesDest = 27009;      // a ".." in the entry's name would leave the destination
constexpr int ecLinkInTheWay = 27010;        // a symbolic link in the entry's path leads outside the destination
constexpr int ecNameTooLong = 27011;         // the entry's path is too long for the file system

// The text of `code`, byte for byte; the empty string for a code that is
// not in the table.
std::string LoadStr(int code);

// True when `code` belongs to the engine's message table.
bool IsErrorCode(int code);

}  // namespace corvaline
