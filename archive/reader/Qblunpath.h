// Output paths of the extractor: turning stored names into paths below the
// destination folder without ever leaving it, and creating output files so
// that a failed entry never destroys a file that was already there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
// system calls are made once a folder has been seen, and which ones the run
// made itself: a name there that the run has not written yet cannot exist,
// unless someone else put it there meanwhile (which the output file's
// no-replace link finds out). Folders below the root are opened, and
// created, one component at a time relative to the handle of their parent,
// never through a link that leads outside the root, whatever is renamed or
// replaced by a link meanwhile.
class TExtractFolders {
public:
    TExtractFolders() = default;
    ~TExtractFolders() { Clear(); }
    TExtractFolders(const TExtractFolders&) = delete;
    TExtractFolders& operator=(const TExtractFolders&) = delete;

    // Root: the destination folder, absolute, with a trailing '/'.
    void Reset(const std::string& Root);
    // Forgets the root and everything known below it.
    void Clear();
    const std::string& Root() const { return FRoot; }

    // True when the relative folder (ending with '/' or empty) stays inside
    // the root: no existing component is a symbolic link that resolves to a
    // place outside the root.
    bool IsInside(const std::string& RelFolder);
    // Creates the root when missing and every missing component of the
    // relative folder (IsInside must have passed). True when the folder
    // exists afterwards; false (errno set) otherwise, EXDEV when a link
    // leading outside the root was put in the way since the check. Keeps
    // the folder's handle (see Handle).
    bool Create(const std::string& RelFolder);
    // An open handle of the relative folder (IsInside and Create must have
    // passed), for calls relative to it; -1 (errno set) when it cannot be
    // opened, or when the folder opened is not inside the root after all (a
    // link put in the way since it was checked: EXDEV). The handle stays
    // the folder's until another folder is asked for or the run ends.
    int Handle(const std::string& RelFolder);
    // True when File in RelFolder (the folder Handle gave last) cannot exist
    // yet: the run made the folder and has not opened that name in it
    // before, and the name is not too long for its file system. Records
    // the name.
    bool TakeNewName(const std::string& RelFolder, std::string_view File);

private:
    int RootHandle(bool Make);
    int OpenFolder(const std::string& RelFolder, bool Make);
    int OpenChild(int Parent, const char* Name, const std::string& Rel, bool Make);
    int OpenLinked(int Parent, const char* Name);
    void RecordMade(const std::string& RelFolder);
    void KeepHandle(int Fd, const std::string& RelFolder);
    void CloseHandle();
    bool InsideRealRoot(int Handle, bool Unknown);

    std::string FRoot;      // as given
    std::string FRealRoot;  // symbolic links resolved, trailing '/'
    int FRootHandle = -1;   // open handle of the root, once it exists
    int FParentHandle = -1;     // open handle of FParentFolder, where the next walk may start
    std::string FParentFolder;  // the parent of the folder walked to last
    std::unordered_set<std::string> FChecked;  // relative folders known inside
    std::unordered_set<std::string> FExisting;  // relative folders known to exist
    std::unordered_set<std::string> FMade;      // relative folders this run created
    std::unordered_set<uint64_t> FNamesTaken;  // hashes of the relative paths opened in them (a
                                               // collision only costs a lookup)
    std::string FLastChecked, FLastCreated;     // the folder of the previous entry
    int FHandle = -1;                           // open handle of FHandleFolder
    std::string FHandleFolder;
    size_t FHandleNameMax = 255;                // the longest name its file system takes
};

// An output file of the extractor. The entry is written into a file without
// a name in the target's folder (O_TMPFILE) that takes the target's name only
// when the entry passed its check (Commit); a file that did not exist is
// linked in under its name without replacing anything, one that did replaces
// it by rename. Where the file system has no nameless files, the entry is
// written under a working-file name (one IsWorkFileName recognises, so that
// leftovers of a killed run can be told apart) and renamed. Discard drops
// the new file: a failed entry leaves nothing behind, and a file that was
// there stays untouched.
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
    // The same for the file Path[NamePos..] in the folder open as DirHandle
    // (which stays the caller's and open until Commit or Discard); Path is
    // its whole name. KnownNew: the caller knows that no such file exists
    // (it is not looked up; one that appears meanwhile is still never
    // followed and is replaced only as an existing file would be).
    bool OpenIn(int DirHandle, const std::string& Path, size_t NamePos, uint32_t NewFileMode, bool KnownNew);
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
    // Ends the writing: the permissions are set, and a named working file is
    // closed (a nameless one stays open until Commit or Discard, which give
    // it its name or drop it); false when the close failed.
    bool Close();
    // Puts the new file in place of the target (after a passed check).
    bool Commit();
    // Drops the new file (after a failed check).
    void Discard();

    // Tests: write under a working-file name even where nameless files work.
    static void SetNamelessFiles(bool Allowed);

private:
    const char* Name() const { return FPath.c_str() + FNamePos; }
    // Gives the nameless file the name Target in the folder; false (errno
    // set) when it fails, EEXIST when the name is taken.
    bool LinkAs(const char* Target);
    // Links the nameless file under a fresh working-file name and renames
    // that over the target.
    bool ReplaceByLink();
    void Release();

    int FHandle = -1;
    int FDir = -1;               // the folder's handle
    bool FOwnDir = false;        // opened by Open, closed with the file
    std::string FPath;
    size_t FNamePos = 0;         // where the file's name starts in FPath
    std::string FTempName;       // the named working file, until committed or discarded
    bool FNameless = false;      // an O_TMPFILE file, open until committed or discarded
    bool FExisted = false;
    uint32_t FMode = 0;         // the permissions the file is to have
    uint32_t FActualMode = 0;   // the working file's permissions now
    bool FModeSet = false;      // SetMode chose them
};

}  // namespace corvaline
