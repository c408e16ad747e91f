// TCompBase: the operation loop of the archive writer (scan, entry list,
// packing of new files, finishing, replacing the archive).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "archive/codecs/Qblcompstreams.h"
#include "archive/codecs/Qbldeflate.h"
#include "archive/common/Qblfileio.h"
#include "archive/core/Err_msgs.h"
#include "archive/crypto/Qblcrypt.h"
#include "archive/crypto/Qblwzaes.h"
#include "archive/writer/Qblpackahead.h"
#include "archive/writer/Qblzip.h"
#include "archive/writer/Qblzipout.h"
#include "platform/CodePage.h"
#include "platform/DosTime.h"
#include "platform/FileSys.h"
#include "platform/Shell.h"

namespace corvaline {

namespace {

// Extensions stored without a Deflate attempt: they are compressed already.
const char* const kStoreTypes[] = {".ACE", ".ARC", ".ARJ", ".BH",  ".CAB", ".ENC", ".GZ",  ".HA",
                                   ".JAR", ".LHA", ".LZH", ".PAK", ".PK3", ".PK_", ".RAR", ".TAR",
                                   ".TGZ", ".UUE", ".UU",  ".WAR", ".XXE", ".Z",   ".ZIP", ".ZOO"};

// Attribute bits compared when deciding whether a file changed.
constexpr uint32_t kCompareAttrMask = 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x80;

// Files shorter than this are deflated into memory first, so that storing
// can be chosen when Deflate does not pay.
constexpr int64_t kSmallFile = qblSmallFile;

// Files up to this size are read into memory with one read (and deflated
// in one call); larger ones are read and deflated in chunks.
constexpr int64_t kWholeReadLimit = qblWholeReadLimit;
static_assert(kWholeReadLimit >= kSmallFile, "small files are always packed from memory");

// Calls a "finally" step when the scope is left.
template <typename F>
class TScopeExit {
public:
    explicit TScopeExit(F f) : FFn(std::move(f)) {}
    ~TScopeExit() { FFn(); }
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;

private:
    F FFn;
};

// A folder that is stored as an empty-folder entry: one that can be read
// and holds no file. An unreadable one is not known to be empty (the scan
// reports it as left out).
bool StoredAsEmptyFolder(const std::string& Path) {
    DIR* d = ::opendir(Path.c_str());
    if (d == nullptr) return false;
    ::closedir(d);
    return isDirEmpty(Path);
}

}  // namespace

// ------------------------------------------------------------- construction

TCompBase::TCompBase(TComponent* AOwner) : TZipCommon(AOwner) {
    for (const char* ext : kStoreTypes) FStoreFilesOfType.Add(ext);
    FDefaultExt.clear();
    SetDefaultExt(".ZIP");
}

TCompBase::~TCompBase() = default;

// ---------------------------------------------------------------- properties

void TCompBase::SetCompressMethod(TCompressMethod v) {
    if (v == cmStore || v == cmDeflate) FCompressMethod = v;
}

void TCompBase::SetDefaultExt(const std::string& v) {
    std::string ext;
    if (v.empty() || v == ".") {
        ext = ".ZIP";
    } else {
        ext = v.find('.') == std::string::npos ? "." + v : v;
        if (ext.size() > 4) ext.resize(4);
        ext = LowerCase(ext);
    }
    const std::string old = FDefaultExt;
    FDefaultExt = ext;
    if (FArchiveFile.empty()) return;
    const std::string cur = ExtractFileExt(FArchiveFile);
    if (cur.empty())
        FArchiveFile += FDefaultExt;
    else if (!old.empty() && SameText(cur, old))
        FArchiveFile = ChangeFileExt(FArchiveFile, FDefaultExt);
}

void TCompBase::SetArchiveFile(const std::string& Name) {
    std::string name = UnixToDosFilename(Name);
    if (!name.empty() && ExtractFileExt(name).empty() && name.back() != PathDelim)
        name += FDefaultExt;
    FArchiveFile = name;
    ResetDetection();
}

void TCompBase::SetRootDir(const std::string& Dir) {
    FRootDir = AppendDirTail(Dir.empty() ? GetCurrentDir() : Dir);
}

// ---------------------------------------------------------------- names

std::string TCompBase::FormatFileName(const std::string& Path, const std::string& Root) const {
    return FormatStoredName(Path, Root, FStoredDirNames, FDefaultDir);
}

std::string TCompBase::ArchiveName(const std::string& StoredName, bool& Utf8) const {
    std::string name = DOSToUnixFilename(StoredName);
    return NameToArchive(name, Utf8, FTranslateOemChar);
}

bool TCompBase::FileInExcludeList(const std::string& StoredName, const std::string& Root) const {
    const std::string storedDir = ExtractFilePath(StoredName);
    const std::string storedFile = ExtractFileName(StoredName);
    for (const std::string& line : FExcludeSpec.Items()) {
        if (Trim(line).empty()) continue;
        bool hit;
        if (FRecurseDirs && line.find(PathDelim) != std::string::npos) {
            // A mask with a folder: the folder must lead the stored name's
            // folder, the file-name parts are matched as masks.
            const std::string ls = FormatFileName(line, Root);
            const std::string lineDir = ExtractFilePath(ls);
            if (storedDir.size() < lineDir.size() ||
                !SameText(storedDir.substr(0, lineDir.size()), lineDir))
                continue;
            hit = MatchesMask(storedFile, ExtractFileName(ls));
        } else if (FRecurseDirs) {
            hit = MatchesMask(storedFile, line);
        } else {
            hit = MatchesMask(StoredName, FormatFileName(line, Root));
        }
        if (hit) return true;
    }
    return false;
}

std::string TCompBase::UnicodePathField(const std::string& StoredBytes, const std::string& Utf8Name) {
    const bool ascii = std::all_of(Utf8Name.begin(), Utf8Name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return "";
    std::string f(9, '\0');
    auto* p = reinterpret_cast<uint8_t*>(f.data());
    PutLE16(p, 0x7075);
    PutLE16(p + 2, static_cast<uint16_t>(5 + Utf8Name.size()));
    p[4] = 1;  // version
    uint32_t crc = CRC_MASK;
    Crc32_buf(StoredBytes.data(), static_cast<int64_t>(StoredBytes.size()), crc);
    PutLE32(p + 5, crc ^ CRC_MASK);
    return f + Utf8Name;
}

// ---------------------------------------------------------------- progress

void TCompBase::ReportProgress(int64_t FileDone) {
    if (!OnProgress) return;
    const auto byFile = static_cast<uint8_t>(CalcProgress64(FileDone, FCurFileSize));
    const auto byArchive =
        static_cast<uint8_t>(CalcProgress64(FTotalBytes - FBytesLeft, FTotalBytes));
    Application->ProcessMessages();
    OnProgress(this, byFile, byArchive);
}

void TCompBase::StreamProgress(TStream32* Sender) {
    if (!OnProgress) return;
    ReportProgress(Sender != nullptr ? Sender->Position() : 0);
}

qbl_stream_plus TCompBase::MakePlus() {
    qbl_stream_plus plus;
    plus.crc = Crc32Val;
    plus.encrypted = FCurEncrypted ? 1 : 0;
    // The counter is signed here (it may fall below 0); the streams see
    // the same 64 bits.
    plus.bytes_left = reinterpret_cast<uint64_t*>(&FBytesLeft);
    plus.cancel = CancelPtr();
    plus.end_flag = 0;
    return plus;
}

// ------------------------------------------------------------------ Compress

bool TCompBase::IsStoreType(const std::string& Name) const {
    const std::string ext = ExtractFileExt(Name);
    if (ext.empty()) return false;
    return FStoreTypesUpper.count(UpperCase(ext)) > 0;
}

void TCompBase::PrepareRun() {
    FStoreTypesUpper.clear();
    for (const std::string& e : FStoreFilesOfType.Items()) FStoreTypesUpper.insert(UpperCase(Trim(e)));
    FPackedCount = FLeftOutCount = FSelectedForRemoval = FCurrentEntry = FPreparedCount = 0;
    FSkippedCount = 0;
    FTotalBytes = FBytesLeft = FCurFileSize = 0;
    FTotalPacked = FTotalUnpacked = 0;
    FSomethingToDo = FSuccess = FArchiveExisted = false;
    FNewestDate = 0;
    FTempFileName.clear();
    *FCancelPtr = 0;
}

int TCompBase::Compress() {
    // One operation at a time: an event handler that processes window
    // messages may call back in while this one runs.
    if (FBusy) return 0;
    FBusy = true;
    TScopeExit notBusy([this] { FBusy = false; });
    try {
        return DoCompress();
    } catch (...) {
        // Compress never raises, whatever an event handler throws.
        FPackedCount = FLeftOutCount = 0;
        try {
            RaiseErrorStr(FArchiveFile, "an event handler failed", "0", ecWriteError);
        } catch (...) {
        }
        return 0;
    }
}

int TCompBase::DoCompress() {
    PrepareRun();
    if (!CheckDrive(FArchiveFile)) return 0;
    if (FFileSpec.Count() > 0) {
        if (FSwitch == swDelete) {
            FDefaultDir.clear();
        } else if (FStoredDirNames == sdExplorer_Auto) {
            FDefaultDir = CommonSpecDir(FFileSpec);
        } else if (FStoredDirNames == sdExplorer_UserDefineDefaultDir && FDefaultDir.empty()) {
            RaiseErrorStr(FArchiveFile, "DefaultDir", "0", ecPropertyNotAssigned);
            return 0;
        }
    }
    if (FArchiveFile.empty() || GetCancel()) return 0;

    TCompHeaderObj list;
    list.INIT();
    FEraseList.clear();
    bool ok = false;
    try {
        ok = RunOperation(list);
    } catch (const EOutputWriteError& e) {
        ReportWriteFailure(e.Code);
    } catch (const EArchiveRefused& e) {
        RaiseErrorStr(FArchiveFile, RefusalText(e.Message), "0", ecBadFileHeader);
    } catch (const EFOpenError& e) {
        RaiseErrorStr(FArchiveFile, e.Message, "0", ecOpenError);
    } catch (const std::bad_alloc&) {
        RaiseErrorStr(FArchiveFile, "Out of memory", "0", ecWriteError);
    } catch (const std::exception& e) {
        // Whatever else stopped the run is reported, never taken for
        // "nothing to do".
        RaiseErrorStr(FArchiveFile, e.what(), "0", ecWriteError);
    }
    list.DONE();
    FEraseList.clear();
    if (!ok) {
        FPackedCount = FLeftOutCount = 0;
        return 0;
    }
    return FSwitch == swDelete ? FLeftOutCount : FPackedCount;
}

std::string TCompBase::RefusalText(const std::string& Why) {
    return "not every entry can be read: " + Why + "; the archive is left as it was";
}

void TCompBase::ReportWriteFailure(int Err) {
    RaiseErrorStr(FArchiveFile, FFileName, "0", IsDiskFullError(Err) ? ecDiskFull : ecWriteError);
}

// Steps of one operation after the checks; false when it failed (the
// archive is then left as it was).
bool TCompBase::RunOperation(TCompHeaderObj& List) {
    FArchiveExisted = qblFileExists(FArchiveFile);
    if (FSwitch == swRead) {
        if (FArchiveExisted) ReadArchiveEntries();
        return true;
    }
    if (!FArchiveExisted && FSwitch == swDelete) {
        RaiseErrorStr(FArchiveFile, "", "0", ecNothingToDelete);
        return true;
    }
    if (FArchiveExisted && !IsWriteable(FArchiveFile)) {
        if (!OnNonWriteableArchive) {
            RaiseErrorStr(FArchiveFile, "OnNonWriteableArchive", "0", ecEventNotAssigned);
            return true;
        }
        bool writeToFile = false;
        OnNonWriteableArchive(this, FArchiveFile, writeToFile);
        if (!writeToFile) return true;
        FileSetAttr(FArchiveFile, faNormal);
    }
    if (GetCancel()) return true;

    if (OnElapsedTime) Timer().Start();
    if (OnActivate) OnActivate(this);
    bool deactivated = false;
    auto deactivate = [&] {
        if (!deactivated && OnDeactivate) OnDeactivate(this);
        deactivated = true;
    };
    TScopeExit deactivateOnExit(deactivate);

    // The new archive is built in a temporary file (or in memory) that
    // replaces the old one only when everything is written.
    std::unique_ptr<TTempFileStream> tempFile;
    std::unique_ptr<TTempMemStream> tempMem;
    TStream32* target;
    if (FCompressionMethod == cmTempFile) {
        // Working copies that killed runs left beside the archive go first.
        RemoveStaleWorkFiles(ExtractFileDir(ResolveSymlinks(ExpandFileName(FArchiveFile))), false);
        tempFile = std::make_unique<TTempFileStream>(this, FArchiveFile, FTempDir, fmCreate);
        if (!tempFile->IsOpen()) {
            RaiseErrorStr(FArchiveFile, SysErrorMessage(tempFile->OpenError()), "0", ecOpenError);
            tempFile->ClearMode();
            return false;
        }
        FTempFileName = tempFile->TempName();
        target = tempFile.get();
    } else {
        tempMem = std::make_unique<TTempMemStream>(this, FArchiveFile, fmCreate);
        target = tempMem.get();
    }
    // Until the end is reached, leaving this scope deletes the temporary
    // output and leaves the archive alone.
    TScopeExit abandon([&] {
        if (tempFile) tempFile->ClearMode();
        if (tempMem) tempMem->ClearMode();
    });
    TQblWriteBuffer out(*target);

    std::unique_ptr<TFileStream32> oldFile;
    std::unique_ptr<TQblReadBuffer> old;
    if (FArchiveExisted) {
        oldFile = std::make_unique<TFileStream32>(FArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (!oldFile->IsOpen()) {
            RaiseErrorStr(FArchiveFile, "", "0", ecOpenError);
            return false;
        }
        if (oldFile->Size() > 0) {
            old = std::make_unique<TQblReadBuffer>(*oldFile);
            if (FSwitch == swDelete) FExcludeSpec.Clear();
            if (!ArcToList(*old, List)) {
                // Not an archive this writer can add to: never overwrite it.
                RaiseErrorStr(FArchiveFile, "", "0", ecBadFileHeader);
                return false;
            }
            if (!ReadProblem().empty()) {
                // Rewriting it would lose what could not be read.
                throw EArchiveRefused(ReadProblem());
            }
            CopyPrefix(*old, out);
        }
    }

    ExecuteCompression(out, old.get(), List);
    if (GetCancel()) {
        // A cancelled operation changes nothing: the old archive stays as
        // it was and the temporary output is dropped.
        return false;
    }

    if (FPackedCount == 0 && FLeftOutCount == 0) {
        // Nothing changed: the temporary output is dropped.
        old.reset();
        oldFile.reset();
        out.Discard();
        if (tempFile) tempFile->ClearMode();
        if (tempMem) tempMem->ClearMode();
        tempFile.reset();
        tempMem.reset();
        deactivate();
        if (OnElapsedTime) {
            Timer().Stop();
            OnElapsedTime(this, Timer().Elapsed());
        }
        return true;
    }

    if (FSwitch == swDelete && FLeftOutCount == List.Count()) WriteZeroByteZipHeader(out);
    if (!doCleanUp(out, List)) return false;
    doFinish(List);
    out.Flush();
    old.reset();
    oldFile.reset();
    // Hand the finished output over: releasing it replaces the archive.
    if (tempFile) {
        tempFile->Finish();
        tempFile.reset();
    } else {
        tempMem->Finish();
        tempMem.reset();
    }
    deactivate();

    if (FileExists(FArchiveFile)) {
        FSuccess = true;
        if (FSwitch == swMove) {
            if (OnProgress) OnProgress(this, 0, 0);
            EraseMovedFiles();
        }
    }
    if (OnElapsedTime) {
        Timer().Stop();
        OnElapsedTime(this, Timer().Elapsed());
    }
    return true;
}

void TCompBase::EraseMovedFiles() {
    const int n = static_cast<int>(FEraseList.size());
    for (int i = 0; i < n; ++i) {
        const std::string& f = FEraseList[static_cast<size_t>(i)];
        bool erased = FDeleteOptions == doFinal ? DeleteFile(f) : MoveToTrash(f);
        if (erased && OnDeleteFile) OnDeleteFile(this, f, i, n);
    }
}

// ------------------------------------------------------------ the entry list

void TCompBase::ScanDisk(TCompHeaderObj& List) {
    TQblFileScan scan(nullptr);
    scan.SetFileSpec(FFileSpec);
    TqblFileAttrs attrs = FAttributes;
    if (FStoreEmptySubDirs) attrs.Include(fsDirectory);
    scan.SetAttributes(attrs);
    scan.SetAttributesEx(FAttributesEx);
    scan.SetRecurseDirs(FRecurseDirs);
    scan.SetIncludeHiddenDirs(FIncludeHiddenDirs);
    scan.SetUpdateList(true);
    scan.SetStopFlag(CancelPtr());
    if (OnFileScanStatus)
        scan.OnScanFile = [this](TComponent*, const std::string& FileName, int32_t Count,
                                 int64_t Size) { OnFileScanStatus(this, FileName, Count, Size); };
    if (OnRecurseDir)
        scan.OnRecurseDir = [this](TComponent*, const std::string& Dir) { OnRecurseDir(this, Dir); };
    // A folder that cannot be read leaves its files out: reported and
    // counted like a file that cannot be read.
    scan.OnScanError = [this](TComponent*, const std::string& Dir, int Err) {
        ++FSkippedCount;
        RaiseErrorStr(Dir, SysErrorMessage(Err), "0", ecOpenError);
    };
    FRootCount = 0;
    scan.OnRootDirChange = [this](TComponent*, const std::string& Dir) {
        SetRootDir(Dir);
        ++FRootCount;
    };
    scan.SetUpdateFileListProc([this, &List](const std::string& Dir, const TSearchRec& SR) {
        TakeFoundFile(Dir, SR, List);
    });
    // The output file and the archive itself are never packed.
    FSkipPaths.clear();
    FReplaced.clear();
    if (!FArchiveFile.empty()) FSkipPaths.push_back(ExpandFileName(FArchiveFile));
    if (!FTempFileName.empty()) FSkipPaths.push_back(ExpandFileName(FTempFileName));
    scan.Scan();
}

void TCompBase::TakeFoundFile(const std::string& Dir, const TSearchRec& SR, TCompHeaderObj& List) {
    const bool isDir = (SR.Attr & faDirectory) != 0;
    const std::string path = isDir ? AppendDirTail(Dir) : Dir + SR.Name;
    if (isDir && (!FStoreEmptySubDirs || !StoredAsEmptyFolder(path))) return;
    if (!isDir) {
        for (const std::string& skip : FSkipPaths)
            if (path == skip) return;
        // Working files of this engine (another run's, or a killed one's)
        // are never packed.
        if (IsWorkFileName(SR.Name)) return;
    }
    const std::string stored = FormatFileName(path, FRootDir);
    if (!isDir && FileInExcludeList(stored, FRootDir)) return;
    if (!isDir && SR.Time > FNewestDate) FNewestDate = SR.Time;

    int idx = -1;
    if (FArchiveExisted && List.Count() > 0) idx = List.IndexOfName(stored);
    // Specifications with several folders can reach one file twice (a
    // folder and its sub-folder): it is added once, also to a new archive.
    if (idx < 0 && FRootCount > 1 && List.Count() > 0) idx = List.IndexOfName(path);
    if (idx < 0) {
        if (FSwitch != swRefresh) AddNewEntry(path, SR, List);
        return;
    }
    TCompFileInfo& info = List.FileLocationData(idx);
    if (info.Status == hsAdd) return;  // reached twice: added once

    const THeaderInfo hi = GetHeaderInfo(List.Header(idx), info);
    const bool unchanged = SR.Size == hi.UnpackedSize && SR.Time == hi.FileDate &&
                           (SR.Attr & kCompareAttrMask) == (hi.Attr & kCompareAttrMask);
    if (FSwitch == swRefresh) {
        if (unchanged) return;
        // Repacked in place from the file that was found.
        FSomethingToDo = true;
        info.Status = hsAdd;
        List.SetFileName(idx, path);
        List.SetRootLen(idx, static_cast<int>(FRootDir.size()));
        THeaderInfo nh{SR.Size, SR.Size, SR.Time, SR.Attr};
        SetHeaderInfo(List.Header(idx), nh, info);
        return;
    }
    bool replace = false;
    if (!unchanged) {
        if (OnReplaceFile) {
            Timer().Suspend();
            OnReplaceFile(this, List.FileName(idx), path, ConvertDate(hi.FileDate),
                          ConvertDate(SR.Time), hi.UnpackedSize, SR.Size, hi.Attr, SR.Attr, replace);
            Timer().Resume();
        } else {
            RaiseErrorStr(path, "OnReplaceFile", "0", ecEventNotAssigned);
        }
    }
    if (replace) {
        info.Status = hsSkip;
        List.DropName(idx);
        AddNewEntry(path, SR, List);
        FReplaced[List.Count() - 1] = idx;
        return;
    }
    FSomethingToDo = true;
    if (AskRename(idx, List)) AddNewEntry(path, SR, List);
}

bool TCompBase::AskRename(int Index, TCompHeaderObj& List) {
    if (!OnRenameDupeFile) {
        RaiseErrorStr(List.FileName(Index), "OnRenameDupeFile", "0", ecEventNotAssigned);
        return false;
    }
    const std::string entryName = List.FileName(Index);
    // A handler that keeps answering taken names is asked a bounded number
    // of times.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string newName = entryName;
        bool rename = true;
        Timer().Suspend();
        OnRenameDupeFile(this, entryName, newName, rename);
        Timer().Resume();
        if (!rename || SameText(newName, entryName) || ExtractFileName(newName).empty())
            return false;
        newName = UnixToDosFilename(newName);
        if (List.IndexOfName(newName) < 0) {
            List.FileLocationData(Index).Status = hsRename;
            List.SetFileName(Index, newName);
            return true;
        }
    }
    return false;
}

void TCompBase::AddNewEntry(const std::string& Path, const TSearchRec& SR, TCompHeaderObj& List) {
    TCompFileInfo info;
    info.Status = hsAdd;
    info.EncryptedHeaders = FEncryptHeaders;
    TCentralFileHeader h;
    THeaderInfo hi{SR.Size, SR.Size, SR.Time, SR.Attr};
    SetHeaderInfo(h, hi, info);
    info.PackedHigh = 0;
    if (List.AddItem(info, Path, static_cast<int>(FRootDir.size()), h)) FSomethingToDo = true;
    if (FPackAhead != nullptr) FeedPackAhead(List, -1);
}

// ------------------------------------------------------ processing the list

void TCompBase::ExecuteCompression(TQblWriteBuffer& Out, TQblReadBuffer* Old, TCompHeaderObj& List) {
    // Worker threads deflate the new files ahead of the writer, from the
    // moment the scan finds them; they stop when this scope is left,
    // whichever way.
    std::unique_ptr<TPackAhead> packAhead;
    if (const int workers = WorkerCount(); workers > 0 && FSwitch != swDelete)
        packAhead = std::make_unique<TPackAhead>(workers);
    FPackAhead = packAhead.get();
    FNextCandidate = FPreparedCount = 0;
    TScopeExit noWorkers([this] { FPackAhead = nullptr; });

    if (FSwitch != swDelete) {
        Timer().Suspend();
        ScanDisk(List);
        Timer().Resume();
    }
    if (GetCancel() || (FSwitch != swDelete && !FSomethingToDo)) {
        if (!FSomethingToDo) RaiseErrorStr(FArchiveFile, "", "0", ecNothingToDo);
        List.CLEAR_LIST();
        return;
    }
    // Progress counts the bytes of the files that are packed in this run.
    FTotalBytes = 0;
    for (int i = 0; i < List.Count(); ++i)
        if (List.FileLocationData(i).Status == hsAdd)
            FTotalBytes += GetHeaderInfo(List.Header(i), List.FileLocationData(i)).UnpackedSize;
    FBytesLeft = FTotalBytes;

    if (OnElapsedTime) Timer().Start();
    for (int i = 0; i < List.Count() && !GetCancel(); ++i) {
        FCurrentEntry = i + 1;
        if (FPackAhead != nullptr) FeedPackAhead(List, i);
        TCompFileInfo& info = List.FileLocationData(i);
        switch (info.Status) {
            case hsAdd: {
                const bool isDir = (List.Header(i).ExternalAttributes & faDirectory) != 0;
                if (isDir && !FStoreEmptySubDirs) {
                    info.Status = hsSkip;
                    break;
                }
                const int64_t before = Out.Size();
                bool ok = false;
                try {
                    ok = PackFile(Out, i, List);
                } catch (const EOutputWriteError&) {
                    throw;
                } catch (const EStreamError&) {
                    // The source could not be read to its end (it shrank or
                    // failed): leave it out and go on with the others.
                    ++FSkippedCount;
                    RaiseErrorStr(List.FileName(i), "the file could not be read to its end", "0", ecOpenError);
                    ok = false;
                }
                if (ok) {
                    ++FPackedCount;
                    if (FSwitch == swMove && !isDir && !FVerifyBeforeDelete)
                        FEraseList.push_back(List.FileName(i));
                    List.SetFileName(i, FCurStoredName);
                } else {
                    if (GetCancel()) {
                        --FCurrentEntry;
                        for (int j = i; j < List.Count(); ++j) List.FileLocationData(j).Status = hsSkip;
                    }
                    // Whatever the entry wrote is cut off again.
                    Out.SetSize(before);
                    Out.Seek(0, soEnd);
                    List.FileLocationData(i).Status = hsSkip;
                    // A file that was to replace an entry and could not be
                    // packed leaves the old entry in the archive.
                    auto rep = FReplaced.find(i);
                    if (!GetCancel() && rep != FReplaced.end() && Old != nullptr) {
                        const int old = rep->second;
                        List.FileLocationData(old).Status = hsCopy;
                        if (CopyEntry(*Old, Out, List, old)) {
                            if (FLeftOutCount > 0) --FLeftOutCount;
                        } else {
                            List.FileLocationData(old).Status = hsSkip;
                        }
                    }
                }
                break;
            }
            case hsCopy:
                if (Old == nullptr || !CopyEntry(*Old, Out, List, i)) info.Status = hsSkip;
                break;
            case hsSkip:
                ++FLeftOutCount;
                if (OnDeleteFile) OnDeleteFile(this, List.FileName(i), FLeftOutCount, FSelectedForRemoval);
                break;
            case hsRename:
                if (Old == nullptr || !doPCopy(*Old, Out, List, i)) info.Status = hsSkip;
                break;
        }
    }
    if (OnElapsedTime) Timer().Stop();
}

// ------------------------------------------------------------ packing a file

bool TCompBase::PackFile(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List) {
    const std::string path = List.FileName(Index);
    if (FCompressionMethod == cmTempFile && !FTempFileName.empty() && path == FTempFileName)
        return false;
    FFileName = path;
    const std::string root = path.substr(0, static_cast<size_t>(List.RootLen(Index)));
    FRootDir = root;

    bool extract = true;
    if (OnBegin) {
        Timer().Suspend();
        OnBegin(this, path, FCurrentEntry, extract);
        Timer().Resume();
    }
    FCurStoredName = FormatFileName(path, root);
    if (extract && OnRenameFile) {
        // The handler may give the file another name inside its folder.
        const std::string dir = ExtractFilePath(FCurStoredName);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string newName = FCurStoredName;
            Timer().Suspend();
            OnRenameFile(this, FCurStoredName, newName);
            Timer().Resume();
            const std::string file = ExtractFileName(UnixToDosFilename(newName));
            const std::string candidate = dir + file;
            if (file.empty() || SameText(candidate, FCurStoredName)) break;
            if (List.IndexOfName(candidate) < 0) {
                FCurStoredName = candidate;
                break;
            }
        }
    }
    if (!extract) return false;

    List.FileLocationData(Index).Offset = Out.Size();
    bool ok = false;
    try {
        ok = AddFileProc(Out, Index, List);
    } catch (...) {
        if (OnEnd) OnEnd(this, FCurStoredName, false);
        throw;
    }
    // An AES entry stores no CRC-32: its authentication code covers it.
    if (OnEnd) OnEnd(this, FCurStoredName, FCurAes ? ok : Crc32Val == CurrentHeaderCrc());
    return ok;
}

bool TCompBase::AddFileProc(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List) {
    const std::string path = List.FileName(Index);
    const uint32_t attr = List.Header(Index).ExternalAttributes;
    FCurArchiveName = ArchiveName(FCurStoredName, FCurUtf8);
    FCurHeadersEncrypted = List.FileLocationData(Index).EncryptedHeaders;
    FCurUnicodeField = UnicodePathField(FCurArchiveName, DOSToUnixFilename(FCurStoredName));
    FCurEncrypted = FCurAes = false;

    if (attr & faDirectory) {
        if (!FStoreEmptySubDirs || !StoredAsEmptyFolder(path)) return false;
        // A folder entry has no data: CRC 0 and both sizes 0, whatever
        // extra fields follow its name.
        Crc32Val = CRC_MASK;
        FCurMethodDeflate = false;
        FCurFileSize = 0;
        FCurOffset = Out.Size();
        FCurNeeds64 = Needs64BitField(FCurOffset, 0);
        FCurZip64 = false;
        InitializeSize(0);
        WriteLocalRecord(Out, FCurOffset);
        return FinishEntry(Out, Index, List, 0, attr, true) && !GetCancel();
    }

    bool store = FDeflateType == dtDeflateS || IsStoreType(FCurStoredName);
    if (FPackAhead != nullptr && !store) {
        // A worker may have deflated the file already. Its result serves
        // when it was made with today's settings from the file that is
        // still there now; else the file is packed here as usual.
        std::unique_ptr<TPackJob> job = FPackAhead->Take(Index);
        if (job && job->Ok && job->DeflateType == FDeflateType && SameFileAsRead(*job)) {
            ++FPreparedCount;
            return PackPrepared(Out, Index, List, *job);
        }
    }
    // Regular files only (a FIFO or device would block or never end).
    TFileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd.Valid() ? EINVAL : errno;
        ++FSkippedCount;
        RaiseErrorStr(path, SysErrorMessage(err), "0", ecOpenError);
        return false;
    }
    const int64_t size = st.st_size;
    // A small file is read in one go and packed from memory; a larger one
    // is read in chunks as it is packed.
    THandleStream32 fileSrc(fd.Get());
    TStream32* srcPtr = &fileSrc;
    if (size <= kWholeReadLimit) {
        FSmallSource.SetSize(size);
        if (FileRead(fd.Get(), FSmallSource.Memory(), size) != size) {
            ++FSkippedCount;
            RaiseErrorStr(path, "the file could not be read to its end", "0", ecOpenError);
            return false;
        }
        FSmallSource.Seek(0, soBeginning);
        srcPtr = &FSmallSource;
    }
    TStream32& src = *srcPtr;
    if (size == 0) store = true;
    FCurAes = size > 0 && !FPassword.empty() && FCipher == zcAes256;
    FCurEncrypted = size > 0 && !FPassword.empty() && !FCurAes;
    FCurMethodDeflate = !store;

    const int64_t savedLeft = BeginEntry(Out, size);

    if (FCurEncrypted) {
        // The encryption header carries the CRC, so it is computed first.
        qbl_stream_plus plus = MakePlus();
        const uint32_t reg = CalcStreamCRC32(src, 0, plus, CancelPtr(),
                                             [this](TStream32* s) { StreamProgress(s); });
        Crc32Val = reg ^ CRC_MASK;
        if (GetCancel()) return false;
        WriteEncryptHead(Out);
        FBytesLeft = savedLeft;
        src.Seek(0, soBeginning);
    }

    const bool ok = FCurAes ? PackAes(Out, [&](TStream32& Sink) { return PackFileData(Sink, src, store); })
                            : PackFileData(Out, src, store);
    return FinishEntry(Out, Index, List, size, attr, ok);
}

int64_t TCompBase::BeginEntry(TQblWriteBuffer& Out, int64_t Size) {
    // A provisional local header; FinishEntry completes it after the data.
    Crc32Val = CRC_MASK;
    FCurFileSize = Size;
    const int64_t savedLeft = FBytesLeft;
    FCurOffset = Out.Size();
    FCurNeeds64 = Needs64BitField(FCurOffset, Size);
    // Sizes that may reach the 32-bit limit (Deflate can grow data a
    // little) get the standard ZIP64 field in the local header; the sizes
    // are only known after the data.
    FCurZip64 = Size >= static_cast<int64_t>(ZIP64_MARK32) - Size / 256 - (int64_t{1} << 20);
    InitializeSize(Size);
    WriteLocalRecord(Out, FCurOffset);
    return savedLeft;
}

void TCompBase::WriteEncryptHead(TStream32& Out) {
    const std::string head = qblEncryptHead(FPassword, 0, Crc32Val);
    Out.WriteBuffer(head.data(), qblEncryptHeaderSize);
}

bool TCompBase::PackAes(TQblWriteBuffer& Out, const std::function<bool(TStream32& Sink)>& Pack) {
    // AE-2 needs no pass over the file first: the salt and the verifier
    // do not depend on the data, and no CRC-32 is stored.
    // A worker may have made the salt and the keys already; else they are
    // made here, from the run's HMAC key when there are workers.
    std::unique_ptr<TWzAesEncryptor> ready = FPackAhead != nullptr ? FPackAhead->TakeAes() : nullptr;
    if (!ready) {
        ready = std::make_unique<TWzAesEncryptor>(wzAes256);
        const bool begun = FPackAhead != nullptr ? ready->Begin(*FPackAhead->AesKey(FPassword))
                                                 : ready->Begin(FPassword);
        if (!begun) {
            ++FSkippedCount;
            RaiseErrorStr(FFileName, "no AES key could be made (no random bytes or no cipher)", "0", ecWriteError);
            return false;
        }
    }
    TWzAesEncryptor& encryptor = *ready;
    Out.WriteBuffer(encryptor.Header().data(), static_cast<int64_t>(encryptor.Header().size()));
    TWzAesEncryptStream sink(Out, encryptor);
    if (!Pack(sink)) return false;
    if (!sink.Finish()) {
        ++FSkippedCount;
        RaiseErrorStr(FFileName, "the AES authentication code could not be made", "0", ecWriteError);
        return false;
    }
    return true;
}

bool TCompBase::FinishEntry(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List, int64_t Size, uint32_t Attr,
                            bool Ok) {
    // The final header goes over the provisional one.
    const int64_t packed = Out.Size() - FCurOffset - TLocalFileHeader::Size -
                           static_cast<int64_t>(FCurArchiveName.size());
    FillHeaderData(Size, packed);
    RewriteLocalRecord(Out, FCurOffset);
    Out.Seek(0, soEnd);
    if (Ok) RefreshHeader(Index, Attr, List);
    return Ok;
}

// ------------------------------------------------- packing ahead on workers

int TCompBase::PreparedAhead() const { return FPackAhead != nullptr ? FPackAhead->Finished() : 0; }

int TCompBase::WorkerCount() const {
    if (FCompressMethod == cmStore || FDeflateType == dtDeflateS) return 0;
    int threads = FThreads;
    if (threads == 0) threads = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(threads, 1) - 1;
}

void TCompBase::FeedPackAhead(TCompHeaderObj& List, int Index) {
    // Entry Index is the writer's own now (-1 while the scan runs); the
    // workers get later ones, queued in batches whenever half the window
    // has been taken.
    FNextCandidate = std::max(FNextCandidate, Index + 1);
    if (FNextCandidate >= List.Count() || FPackAhead->Pending() > TPackAhead::kWindow / 2) return;
    std::vector<std::unique_ptr<TPackJob>> batch;
    size_t room = TPackAhead::kWindow - FPackAhead->Pending();
    while (FNextCandidate < List.Count() && batch.size() < room) {
        const int i = FNextCandidate++;
        const TCompFileInfo& info = List.FileLocationData(i);
        if (info.Status != hsAdd || (List.Header(i).ExternalAttributes & faDirectory) != 0) continue;
        const int64_t size = GetHeaderInfo(List.Header(i), info).UnpackedSize;
        const std::string& path = List.FileName(i);
        // Stored files and empty ones need no Deflate; large ones are
        // packed by the writer as they are read. A stored name keeps the
        // extension of its path.
        if (size <= 0 || size > TPackAhead::kJobInputLimit || IsStoreType(path)) continue;
        auto job = std::make_unique<TPackJob>();
        job->Entry = i;
        job->Path = path;
        job->ScanSize = size;
        job->DeflateType = FDeflateType;
        if (!FPassword.empty() && FCipher == zcAes256) job->AesKey = FPackAhead->AesKey(FPassword);
        batch.push_back(std::move(job));
    }
    FPackAhead->Add(batch);
}

bool TCompBase::SameFileAsRead(const TPackJob& Job) {
    struct stat st;
    return ::stat(Job.Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == Job.Dev &&
           st.st_ino == Job.Ino && st.st_size == Job.Size && st.st_mtim.tv_sec == Job.MTime.tv_sec &&
           st.st_mtim.tv_nsec == Job.MTime.tv_nsec && st.st_ctim.tv_sec == Job.CTime.tv_sec &&
           st.st_ctim.tv_nsec == Job.CTime.tv_nsec;
}

bool TCompBase::PackPrepared(TQblWriteBuffer& Out, int Index, TCompHeaderObj& List, TPackJob& Job) {
    const uint32_t attr = List.Header(Index).ExternalAttributes;
    const int64_t size = Job.Size;
    FCurAes = !FPassword.empty() && FCipher == zcAes256;
    FCurEncrypted = !FPassword.empty() && !FCurAes;
    FCurMethodDeflate = true;

    const int64_t savedLeft = BeginEntry(Out, size);

    if (FCurEncrypted) {
        // The CRC pass is the worker's; its progress reports come here.
        if (!ReplayCrcPass(size)) return false;
        Crc32Val = Job.Crc;
        WriteEncryptHead(Out);
        FBytesLeft = savedLeft;
    }
    // The worker's salt and keys serve when it made them of today's password.
    if (FCurAes && Job.Aes && Job.AesKey == FPackAhead->AesKey(FPassword)) FPackAhead->KeepAes(std::move(Job.Aes));
    const bool ok = FCurAes ? PackAes(Out, [&](TStream32& Sink) { return WritePrepared(Sink, Job, savedLeft); })
                            : WritePrepared(Out, Job, savedLeft);
    return FinishEntry(Out, Index, List, size, attr, ok);
}

bool TCompBase::ReplayCrcPass(int64_t Size) {
    // The CRC stream is fed in copy chunks and reports after each one.
    for (int64_t pos = 0; pos < Size;) {
        Application->ProcessMessages();
        if (GetCancel()) return false;
        const int64_t n = std::min(Size - pos, qblCopyChunk);
        pos += n;
        FBytesLeft -= n;
        if (OnProgress) ReportProgress(pos);
    }
    return !GetCancel();
}

bool TCompBase::WritePrepared(TStream32& Out, TPackJob& Job, int64_t SavedLeft) {
    const int64_t size = Job.Size;
    if (size <= kWholeReadLimit) {
        // What PackFileData does for a file held in memory.
        if (GetCancel()) return false;
        if (!FCurEncrypted) Crc32Val = Job.Crc;
        FBytesLeft -= size;
        ReportProgress(size);
        if (GetCancel()) return false;
        const auto packed = static_cast<int64_t>(Job.Data.size());
        if (size < kSmallFile && packed > size) {
            FSmallSource.SetSize(size);
            std::memcpy(FSmallSource.Memory(), Job.Source.data(), static_cast<size_t>(size));
            FSmallSource.Seek(0, soBeginning);
            return StoreInstead(Out, FSmallSource);
        }
    } else {
        // The compression stream's reports, where it made them.
        for (int64_t r : Job.Reports) {
            if (r == TPackJob::kChunkStart) {
                Application->ProcessMessages();
            } else {
                FBytesLeft = SavedLeft - r;
                if (OnProgress) ReportProgress(r);
            }
            if (GetCancel()) return false;
        }
        FBytesLeft = SavedLeft - size;
        if (!FCurEncrypted) Crc32Val = Job.Crc;
    }
    if (FCurEncrypted) qblEncodeBuf(Job.Data.data(), static_cast<int64_t>(Job.Data.size()));
    Out.WriteBuffer(Job.Data.data(), static_cast<int64_t>(Job.Data.size()));
    return !GetCancel();
}

// Deflate did not pay for a small file: it is stored after all, behind a
// fresh encryption header when it is encrypted (an AES entry's salt and
// verifier stay: nothing has gone through its cipher yet).
bool TCompBase::StoreInstead(TStream32& Out, TStream32& Src) {
    if (FCurEncrypted) {
        Out.Seek(-qblEncryptHeaderSize, soEnd);
        WriteEncryptHead(Out);
        Out.Seek(0, soEnd);
    }
    Src.Seek(0, soBeginning);
    FBytesLeft += FCurFileSize;
    return PackFileData(Out, Src, true);
}

bool TCompBase::PackFileData(TStream32& Out, TStream32& Src, bool Store) {
    auto progress = [this](TStream32* s) { StreamProgress(s); };
    qbl_stream_plus plus = MakePlus();
    if (Store) {
        TStoreStream ss(Out, 32, plus, CancelPtr(), progress);
        const int64_t n = ss.CopyStream(Src);
        if (!FCurEncrypted) Crc32Val = ss.Crc() ^ CRC_MASK;
        FCurMethodDeflate = false;
        return n == FCurFileSize && !GetCancel();
    }
    if (&Src == &FSmallSource) {
        // The file is in memory: one Deflate call with the run's deflater.
        if (GetCancel()) return false;
        const uint8_t* data = FSmallSource.Memory();
        if (!FDeflater.Deflate(data, FCurFileSize, ZLevels[FDeflateType], FDeflated))
            throw EStreamError("Deflate failed");
        if (!FCurEncrypted) {
            uint32_t crc = CRC_MASK;
            Crc32_buf(data, FCurFileSize, crc);
            Crc32Val = crc ^ CRC_MASK;
        }
        FBytesLeft -= FCurFileSize;
        ReportProgress(FCurFileSize);
        if (GetCancel()) return false;
        const auto packed = static_cast<int64_t>(FDeflated.size());
        if (FCurFileSize < kSmallFile && packed > FCurFileSize)
            return StoreInstead(Out, Src);
        if (FCurEncrypted) qblEncodeBuf(FDeflated.data(), packed);
        Out.WriteBuffer(FDeflated.data(), packed);
        return true;
    }
    // A larger file is deflated straight into the output; a result longer
    // than the source is kept.
    uint32_t crc = Crc32Val;
    bool ok = qblCompressStreamProc(Src, Out, plus, crc, FDeflateType, progress, -15, WorkerCount() + 1);
    if (!FCurEncrypted) Crc32Val = crc;
    return ok && !GetCancel();
}

}  // namespace corvaline
