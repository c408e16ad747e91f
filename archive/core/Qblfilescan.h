// File scanning and wildcard masks.
//
// TQblFileScan walks folders from one or more roots, keeps the entries
// whose attributes pass an include and an exclude set and whose names match
// one of a set of masks, counts them and reports each one to a callback (by
// default into a sorted TFilesList).
//
// Masks: "*" any run of characters (separators and dots included), "?" one
// character, everything else literal ("[" and "]" too); ASCII letters match
// without regard to case, other bytes exactly; the whole name must match. A
// mask ending in "." matches a name without any "." as if it had one at its
// end. A "?" right after a "*" is dropped ("a*?" matches "a").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/core/Qblgbls.h"
#include "platform/Classes.h"
#include "platform/FileSys.h"

namespace corvaline {

// ------------------------------------------------------------------ masks
class TInternalMask {
public:
    explicit TInternalMask(const std::string& mask);
    bool Matches(const std::string& name) const;
    bool EndsWithDot() const { return FEndsWithDot; }

private:
    struct TMaskItem {
        bool Star;     // preceded by "*"
        bool AnyChar;  // "?" (else a literal)
        char Ch;       // upper-cased literal; 0 for the end of the name
    };
    std::vector<TMaskItem> FItems;
    bool FEndsWithDot = false;
};

// One mask of a scan's mask collection.
struct TMultiMask {
    explicit TMultiMask(const std::string& mask) : Mask(mask), Text(mask) {}
    TInternalMask Mask;
    std::string Text;
};

// The masks a root is scanned with; a name is wanted when any matches.
class TMaskCollection {
public:
    void Add(const std::string& mask) { FItems.emplace_back(mask); }
    int Count() const { return static_cast<int>(FItems.size()); }
    const TMultiMask& Items(int i) const { return FItems[static_cast<size_t>(i)]; }
    bool Matches(const std::string& name) const;
    void Clear() { FItems.clear(); }

private:
    std::vector<TMultiMask> FItems;
};

// Compiles `mask` and matches `name` against it.
bool MatchesMask(const std::string& name, const std::string& mask);

// "ADHRS" for the bits 0x20, 0x10, 0x02, 0x01, 0x04, "-" for a clear bit.
std::string GetFileAttrStr(uint32_t attr);

// The attribute filter on attribute bits: `include` and `exclude` are
// qblAttrsToWin of the scanner's Attributes and AttributesEx.
bool qblAttrIncluded(uint32_t attr, uint32_t include);  // 0x2000 always passes
bool qblAttrExcluded(uint32_t attr, uint32_t exclude);
inline bool qblAttrPasses(uint32_t attr, uint32_t include, uint32_t exclude) {
    return qblAttrIncluded(attr, include) && !qblAttrExcluded(attr, exclude);
}

// Selection of archive entries for a delete: true for the first spec that
// matches the name (a name without "." is tested with one appended when the
// spec has a "."), unless `excludeSpecs` is given, not empty and one of its
// masks matches. An empty name gives false.
bool CheckWildCard1(const std::string& name, const TStringList& fileSpecs,
                    const TStringList* excludeSpecs);
// Selection of archive entries for extraction (names in native form, "/"
// separators). A spec equal to the name (ignoring case) selects it outright.
// Without `recurse` a spec is only tried when its folder equals the name's
// folder (ignoring case); with `recurse` a spec without a folder is tried
// on the name's file-name part. When the first test fails, a "." is
// appended to a name without one and to a spec without one (the line is
// written back into `fileSpecs` in that form) and the test is repeated.
// The first matching spec decides: true unless an exclude mask matches.
bool CheckWildCard2(const std::string& name, TStringList& fileSpecs,
                    const TStringList* excludeSpecs, bool recurse);

// ------------------------------------------------------------ result list
enum TqblSortOptions : uint8_t { soUnsort, soByName, soByType, soBySize, soByTime };
enum TfsScanOptions : uint8_t { soScanDir, soScanDrvs };

// A found file (or, with an empty FileName, a folder given by Directory).
struct TFileObject {
    std::string FileName;   // without path
    std::string Directory;  // with a trailing separator
    uint32_t SizeLow = 0;
    uint32_t SizeHigh = 0;
    uint32_t Attr = 0;      // attribute bits
    uint32_t Time = 0;      // last write, packed DOS date/time (local)
    int64_t Size() const { return static_cast<int64_t>((uint64_t{SizeHigh} << 32) | SizeLow); }
};

class TFilesList {
public:
    int Count() const { return static_cast<int>(FItems.size()); }
    const TFileObject& operator[](int i) const { return FItems[static_cast<size_t>(i)]; }
    // Unsorted: appended. Sorted: inserted after the items that compare
    // less or equal (binary search).
    int Add(TFileObject item);
    void Clear() { FItems.clear(); }

    TqblSortOptions Sorted() const { return FSorted; }
    void SetSorted(TqblSortOptions v);  // re-sorts the whole list
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool v);      // re-sorts the whole list

    // <0, 0, >0 by the current order (soByName: names; soByType:
    // extensions; soBySize: 64-bit sizes; soByTime: packed date/time).
    int Compare(const TFileObject& a, const TFileObject& b) const;

private:
    void Resort();
    std::vector<TFileObject> FItems;
    TqblSortOptions FSorted = soUnsort;
    bool FCaseSensitive = false;
};

// ---------------------------------------------------------------- scanner
// Notes on the walk:
// - FileSpec lines are gathered per root folder so that no folder is
//   scanned twice; a line without a folder belongs to RootDir (or, when that
//   is empty, the current folder). Folder names compare case-sensitively,
//   as the file system does.
// - Each folder is read completely before its entries are handled (in the
//   order the system returned them), so a deep tree keeps one descriptor,
//   not one directory stream, per level. A sub-folder is walked at once,
//   where it appears, opened relative to its parent: folders deeper than a
//   path the system takes are walked too, and their files, which cannot be
//   opened by their paths, are reported through OnScanError, not listed.
// - A symbolic link to a folder is followed like a link to a file, but
//   never back into a folder the walk is inside.
// - "*.*" and an empty mask mean "*" in both FileSpec and FileMask mode.
// - Application->ProcessMessages() runs after every entry.
class TQblFileScan : public TComponent {
public:
    // Dir is the folder with a trailing separator (for a folder entry: the
    // folder itself), SearchRec the entry as the directory search gave it.
    using TUpdateFileListProc =
        std::function<void(const std::string& Dir, const TSearchRec& SearchRec)>;

    explicit TQblFileScan(TComponent* AOwner = nullptr);

    // Published properties.
    TqblSortOptions Sorted() const { return FFilesList.Sorted(); }
    void SetSorted(TqblSortOptions v) { FFilesList.SetSorted(v); }
    const TStringList& FileSpec() const { return FFileSpec; }
    void SetFileSpec(const TStringList& v);  // copies; clears FileMask
    TqblFileAttrs Attributes() const { return FAttributes; }
    void SetAttributes(TqblFileAttrs v) { FAttributes = v; }
    TqblFileAttrs AttributesEx() const { return FAttributesEx; }
    void SetAttributesEx(TqblFileAttrs v) { FAttributesEx = v; }
    bool IncludeHiddenDirs() const { return FIncludeHiddenDirs; }
    void SetIncludeHiddenDirs(bool v) { FIncludeHiddenDirs = v; }
    bool UpdateList() const { return FUpdateList; }
    void SetUpdateList(bool v) { FUpdateList = v; }
    TfsScanOptions ScanOptions() const { return FScanOptions; }
    void SetScanOptions(TfsScanOptions v) { FScanOptions = v; }
    const std::string& RootDir() const { return FRootDir; }
    void SetRootDir(const std::string& v);  // stored with a trailing separator
    bool RecurseDirs() const { return FRecurseDirs; }
    void SetRecurseDirs(bool v) { FRecurseDirs = v; }

    // Public, not published.
    const std::string& FileMask() const { return FFileMask; }
    void SetFileMask(const std::string& v);  // clears FileSpec
    int32_t FilesCount() const { return FFilesCount; }
    int64_t FilesSize() const { return FFilesSize; }
    TFilesList& FilesList() { return FFilesList; }
    // The stop flag: the scan ends after the entry in hand once *flag != 0.
    // nullptr restores the scanner's own flag.
    void SetStopFlag(uint8_t* flag) { FStopFlag = flag ? flag : &FStop; }
    uint8_t* StopFlag() const { return FStopFlag; }
    // The callback for found entries; the default fills FilesList through
    // DoUpdateFileList. An empty function reports nothing.
    void SetUpdateFileListProc(TUpdateFileListProc proc) { FUpdateFileListProc = std::move(proc); }

    void SetAttribute(TqblFileAttr flag, bool on);
    void SetAttributeEx(TqblFileAttr flag, bool on);

    virtual void Scan();
    virtual void Stop() { *FStopFlag = 1; }
    // Scans one root (with trailing separator) with the masks; `attributes`
    // is qblAttrsToWin(Attributes).
    virtual void DoScanMaskCollection(const std::string& root, uint32_t attributes,
                                      const TMaskCollection& masks);
    // The default callback: adds a TFileObject to FilesList.
    virtual void DoUpdateFileList(const std::string& Dir, const TSearchRec& SearchRec);

    // Events.
    std::function<void(TComponent* Sender, const std::string& FileName, int32_t FilesCount,
                       int64_t FilesSize)>
        OnScanFile;
    std::function<void(TComponent* Sender, int32_t FilesCount, int64_t FilesSize)> OnFinished;
    std::function<void(TComponent* Sender, const std::string& Dir)> OnRootDirChange;
    std::function<void(TComponent* Sender, const std::string& Directory)> OnRecurseDir;
    // A folder of the walk that cannot be read (Err: the errno value): the
    // files in it are not found. Also a file the mask selects whose path is
    // too long to be opened by it (Directory: the file's path, Err:
    // ENAMETOOLONG): it is left out of the list.
    std::function<void(TComponent* Sender, const std::string& Directory, int Err)> OnScanError;

protected:
    void ScanDir(const std::string& dir, uint32_t attributes, const TMaskCollection& masks);
    // Walks the folder Name below the folder open at ParentFd (AT_FDCWD:
    // Name is a path); Dir is its path with a trailing separator.
    void ScanDirAt(int parentFd, const std::string& name, const std::string& dir, uint32_t attributes,
                   const TMaskCollection& masks);

private:
    void ScanFileSpec();
    void ScanFileMask();

    TStringList FFileSpec;
    TqblFileAttrs FAttributes{fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted};
    TqblFileAttrs FAttributesEx;
    bool FIncludeHiddenDirs = false;
    bool FUpdateList = true;
    TfsScanOptions FScanOptions = soScanDir;
    std::string FRootDir = "/";
    bool FRecurseDirs = true;
    std::string FFileMask = "*";
    int32_t FFilesCount = 0;
    int64_t FFilesSize = 0;
    uint8_t FStop = 0;
    uint8_t* FStopFlag = &FStop;
    uint32_t FAttributesExWin = 0;
    TFilesList FFilesList;
    TUpdateFileListProc FUpdateFileListProc;
    // Device and inode of the folders from the root down to the one being
    // walked: a symbolic link back to one of them is not followed again.
    std::vector<std::pair<uint64_t, uint64_t>> FDirChain;
};

}  // namespace corvaline
