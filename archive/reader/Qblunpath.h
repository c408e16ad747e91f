// Output paths of the extractor: turning stored names into paths below the
// destination folder without ever leaving it, and creating output files so
// that a failed entry never destroys a file that was already there.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace corvaline {

// Splits a stored name (separators already native) into a folder part and a
// file-name part that are safe below a destination folder:
//  - a drive prefix ("C:" with or without a separator) and leading separators
//    are dropped, so absolute names land inside the destination;
//  - empty and "." components are dropped;
//  - a ".." component anywhere makes the name unsafe (result false).
// Folder is relative, ends with '/' unless empty. File is empty for a folder
// entry (a name ending in a separator). With UseStoredDirs false only the
// file-name part is kept (Folder empty).
bool qblSplitStoredName(const std::string& Name, bool UseStoredDirs, std::string& Folder,
                        std::string& File);

// The destination folder of one extract run. It knows which folders below
// it were checked to be real folders inside it, so that per entry no extra
// system calls are made once a folder has been seen.
class TExtractFolders {
public:
    // Root: the destination folder, absolute, with a trailing '/'.
    void Reset(const std::string& Root);
    const std::string& Root() const { return FRoot; }

    // True when the relative folder (ending with '/' or empty) stays inside
    // the root: no existing component is a symbolic link that resolves to a
    // place outside the root.
    bool IsInside(const std::string& RelFolder);
    // Creates every missing component of the relative folder (IsInside must
    // have passed). True when the folder exists afterwards.
    bool Create(const std::string& RelFolder);

private:
    std::string FRoot;      // as given
    std::string FRealRoot;  // symbolic links resolved, trailing '/'
    std::unordered_set<std::string> FChecked;  // relative folders known inside
    std::unordered_set<std::string> FExisting;  // relative folders known to exist
    std::string FLastChecked, FLastCreated;     // the folder of the previous entry
};

// An output file of the extractor. The entry is written into a working file
// in the same folder (a name IsWorkFileName recognises, so that leftovers of
// a killed run can be told apart) that takes the target's name only when the
// entry passed its check (Commit). Discard removes the working file: a
// failed entry leaves nothing behind, and a file that was there stays
// untouched.
class TSafeOutFile {
public:
    TSafeOutFile() = default;
    ~TSafeOutFile();
    TSafeOutFile(const TSafeOutFile&) = delete;
    TSafeOutFile& operator=(const TSafeOutFile&) = delete;

    // Opens Path for writing. Fails (false, errno set) when Path is a folder,
    // an existing file that is read-only, or cannot be created.
    // NewFileMode: the permissions a new file gets (0: 0666 less the umask);
    // a replaced file keeps its own.
    bool Open(const std::string& Path, uint32_t NewFileMode = 0);
    int Handle() const { return FHandle; }
    // True when a file (or link) of that name existed when it was opened.
    bool Replacing() const { return FExisted; }
    const std::string& Path() const { return FPath; }

    // Writes all of Count bytes unless the system refuses; returns the bytes
    // written (errno tells why when short).
    int64_t Write(const void* Buffer, int64_t Count);
    // Sets the last-write (and access) time, seconds since the epoch.
    bool SetTime(int64_t UnixTime);
    // Sets the permission bits through the handle.
    bool SetMode(uint32_t Mode);
    // The permission bits the file will have (those of the file it
    // replaces, or NewFileMode), unless SetMode sets others.
    uint32_t Mode() const { return FMode; }
    // Closes the handle; false when the close failed.
    bool Close();
    // Moves a temporary file over the target (after a passed check).
    bool Commit();
    // Drops the working file (after a failed check).
    void Discard();

private:
    int FHandle = -1;
    std::string FPath;
    std::string FTempPath;  // the working file, until committed or discarded
    bool FExisted = false;
    uint32_t FMode = 0;         // the permissions the file is to have
    uint32_t FActualMode = 0;   // the working file's permissions now
    bool FModeSet = false;      // SetMode chose them
};

}  // namespace corvaline
