// Generations of a backup archive: "NAME-YYYYMMDD-HHMMSS.zip" files beside
// the archive name the user gave, newest kept, oldest pruned once a new one
// has been written and checked. Shared by the command line and the window.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace corvaline {

struct TGeneration {
    std::string Path;   // full path of the archive
    std::string Stamp;  // "YYYYMMDD-HHMMSS", local time of the run
    // When it was written, as far as can be trusted: the stamp, unless the
    // stamp lies in the future (a clock that was set ahead); then the
    // file's modification time, unless that lies in the future too; then 0
    // (older than any other).
    std::time_t Time = 0;
    bool StampTrusted = true;
};

// How far ahead of the clock a stamp may lie and still be trusted: a run
// takes the next free second, at most a day ahead.
inline constexpr std::time_t kGenerationStampSlack = 86400;

// The name the generations of Archive are built on: Archive without a
// trailing ".zip" (any case); other extensions stay ("old.bak" gives
// "old.bak-YYYYMMDD-HHMMSS.zip").
std::string GenerationBase(const std::string& Archive);

// The path of the generation of Archive stamped with Time (local time).
std::string GenerationName(const std::string& Archive, std::time_t Time);

// True when FileName (a bare name, no folder) is a generation of the base
// name Base: exactly Base "-" 8 digits "-" 6 digits ".zip", with a valid
// calendar date and time of day.
bool IsGenerationName(const std::string& FileName, const std::string& Base, std::string* Stamp = nullptr);

// The generations of Archive that exist as regular files, oldest first
// (by their trusted times, see TGeneration; `Now` is the clock, 0 for
// time(nullptr)). Files with similar names that do not fit the pattern
// exactly are never listed.
std::vector<TGeneration> ListGenerations(const std::string& Archive, std::time_t Now = 0);

// A check of an existing archive: true when it tests clean.
using TArchiveTest = std::function<bool(const std::string&)>;

// The newest generation of Archive that passes Test (LatestBackup when
// Test is empty or none passes); Skipped gets the newer ones that failed.
std::string LatestGoodBackup(const std::string& Archive, const TArchiveTest& Test,
                             std::vector<std::string>& Skipped);

// A new generation name for a run at Now that no file has yet: when the
// name of this second is taken, the next free second is used.
std::string NewGenerationName(const std::string& Archive, std::time_t Now);

// Renames a generation that was written without some favorites to
// "...-HHMMSS-incomplete.zip", a name no listing counts as a generation: it
// must neither push a complete one out nor be restored as "the newest".
// Returns the new path, or Path itself when the rename failed (Error says why).
std::string SetAsideIncomplete(const std::string& Path, std::string& Error);

// The archive a restore of "the newest" reads: the newest generation of
// Archive, else Archive itself (or Archive ".zip") when it exists; empty
// when there is none.
std::string LatestBackup(const std::string& Archive);

// Deletes the oldest generations of Archive beyond Keep (Keep >= 1). The
// generation Keep names (the one just written) is always kept. Paths that
// were deleted are returned; failures are added to Errors.
// With Test, the newest generation that passes it is kept as well.
std::vector<std::string> PruneGenerations(const std::string& Archive, int Keep, const std::string& KeepPath,
                                          std::vector<std::string>& Errors, const TArchiveTest& Test = {});

// One backup run with generations.
struct TGenerationRun {
    std::string Path;                 // the new generation
    bool Written = false;             // Write reported success
    bool Verified = false;            // Verify reported success
    std::vector<std::string> Pruned;  // old generations deleted
    std::vector<std::string> Errors;  // what went wrong (one line each)
    bool Ok() const { return Written && Verified && Errors.empty(); }
};

// Writes a new generation of Archive through Write(path), checks it
// through Verify(path), and only when both succeed deletes the oldest
// generations beyond Keep. A run that fails deletes nothing of the older
// generations; a new archive that fails its check is removed so that it is
// never counted as a generation.
// Test (optional) tells whether an older generation tests clean, for
// PruneGenerations.
TGenerationRun RunGeneration(const std::string& Archive, int Keep, std::time_t Now,
                             const std::function<bool(const std::string&)>& Write,
                             const std::function<bool(const std::string&)>& Verify,
                             const TArchiveTest& Test = {});

}  // namespace corvaline
