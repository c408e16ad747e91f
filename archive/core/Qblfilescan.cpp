#include "archive/core/Qblfilescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/DosTime.h"

namespace corvaline {

namespace {

inline char UpChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

int CompareText(const std::string& a, const std::string& b, bool caseSensitive) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(caseSensitive ? a[i] : UpChar(a[i]));
        auto y = static_cast<unsigned char>(caseSensitive ? b[i] : UpChar(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The folder part of a mask line (with its trailing "/"), or "".
std::string DirPartOfSpec(const std::string& line) { return ExtractFilePath(line); }

}  // namespace

// ------------------------------------------------------------------ masks

TInternalMask::TInternalMask(const std::string& mask) {
    bool star = false;
    for (char c : mask) {
        if (c == '*') {
            star = true;
        } else if (c == '?') {
            if (!star) FItems.push_back({false, true, 0});  // "?" after "*" is dropped
        } else {
            FItems.push_back({star, false, UpChar(c)});
            star = false;
        }
    }
    FItems.push_back({star, false, 0});  // the end of the name
    FEndsWithDot = !mask.empty() && mask.back() == '.';
}

bool TInternalMask::Matches(const std::string& nameIn) const {
    const std::string* name = &nameIn;
    std::string dotted;
    if (FEndsWithDot && nameIn.find('.') == std::string::npos) {
        dotted = nameIn + '.';
        name = &dotted;
    }
    const size_t len = name->size();
    auto at = [&](size_t p) { return UpChar((*name)[p]); };

    // Backtracking: a "?" never follows a "*" (it is dropped), so every star
    // item is a literal. When a later star item is reached, retrying an
    // earlier star can never find a match the later one cannot, so only the
    // most recent star's point is kept. That gives exactly the results of a
    // full backtracking search, in time proportional to name length times
    // mask length, whatever the number of stars.
    bool haveBack = false;
    size_t backPos = 0, backItem = 0;
    size_t pos = 0, i = 0;
    for (;;) {
        const TMaskItem& item = FItems[i];
        if (item.Star) {
            if (item.Ch == 0)
                pos = len;
            else
                while (pos < len && at(pos) != item.Ch) ++pos;
            haveBack = pos < len;
            backPos = pos + 1;
            backItem = i;
        }
        bool ok = item.AnyChar ? pos < len
                               : (item.Ch == 0 ? pos == len : (pos < len && at(pos) == item.Ch));
        if (ok) {
            if (i + 1 == FItems.size()) return true;
            ++pos;
            ++i;
            continue;
        }
        if (!haveBack) return false;
        pos = backPos;
        i = backItem;
    }
}

bool TMaskCollection::Matches(const std::string& name) const {
    return std::any_of(FItems.begin(), FItems.end(),
                       [&](const TMultiMask& m) { return m.Mask.Matches(name); });
}

bool MatchesMask(const std::string& name, const std::string& mask) {
    return TInternalMask(mask).Matches(name);
}

std::string GetFileAttrStr(uint32_t attr) {
    std::string s = "-----";
    if (attr & faArchive) s[0] = 'A';
    if (attr & faDirectory) s[1] = 'D';
    if (attr & faHidden) s[2] = 'H';
    if (attr & faReadOnly) s[3] = 'R';
    if (attr & faSysFile) s[4] = 'S';
    return s;
}

namespace {
bool AttrSelected(uint32_t a, uint32_t set) {
    if ((set & faEncrypted) && (a & faEncrypted)) return true;
    return ((set & faArchive) && (a & faArchive)) ||
           ((set & faNormal) && (a == 0 || a == faNormal)) ||
           ((set & faDirectory) && (a & faDirectory)) ||
           ((set & faReadOnly) && (a & faReadOnly)) || ((set & faHidden) && (a & faHidden)) ||
           ((set & faSysFile) && (a & faSysFile)) ||
           ((set & faCompressed) && (a & faCompressed));
}
}  // namespace

bool qblAttrIncluded(uint32_t attr, uint32_t include) {
    return (attr & faNotContentIndexed) != 0 || AttrSelected(attr, include);
}

bool qblAttrExcluded(uint32_t attr, uint32_t exclude) { return AttrSelected(attr, exclude); }

namespace {

bool MatchesAnyOf(const std::string& name, const TStringList* masks) {
    if (!masks) return false;
    for (const auto& m : masks->Items())
        if (MatchesMask(name, m)) return true;
    return false;
}

bool HasDot(const std::string& s) { return s.find('.') != std::string::npos; }

// The folder part of an entry name: everything before its last separator
// ("/" or a DOS-style "\"); "/" itself for a name directly under the root.
std::string FolderPart(const std::string& path) {
    size_t i = path.find_last_of("/\\");
    if (i == std::string::npos) return std::string();
    return i == 0 ? path.substr(0, 1) : path.substr(0, i);
}

std::string NamePart(const std::string& path) {
    size_t i = path.find_last_of("/\\");
    return i == std::string::npos ? path : path.substr(i + 1);
}

}  // namespace

bool CheckWildCard1(const std::string& name, const TStringList& fileSpecs,
                    const TStringList* excludeSpecs) {
    if (name.empty()) return false;
    for (const auto& spec : fileSpecs.Items()) {
        std::string tested = (!HasDot(name) && HasDot(spec)) ? name + '.' : name;
        if (MatchesMask(tested, spec)) return !MatchesAnyOf(tested, excludeSpecs);
    }
    return false;
}

bool CheckWildCard2(const std::string& name, TStringList& fileSpecs,
                    const TStringList* excludeSpecs, bool recurse) {
    if (name.empty()) return false;
    std::string nameDir;
    for (auto& spec : fileSpecs.Items()) {
        if (spec.empty()) continue;
        // "*" and "*.*" take every name once folders do not matter (the
        // common "everything" selection; no strings to build per name).
        if (recurse && (spec == "*" || spec == "*.*")) return !MatchesAnyOf(name, excludeSpecs);
        if (SameText(spec, name)) return true;
        std::string specDir = FolderPart(spec);
        std::string tested = name;
        if (!recurse) {
            if (nameDir.empty()) nameDir = AppendDirTail(FolderPart(name));
            if (!SameText(AppendDirTail(specDir), nameDir)) continue;
        } else if (specDir.empty()) {
            tested = NamePart(name);
        }
        bool match = MatchesMask(tested, spec);
        if (!match) {
            if (!HasDot(tested)) tested += '.';
            if (!HasDot(spec)) spec += '.';
            match = MatchesMask(tested, spec);
        }
        if (match) return !MatchesAnyOf(name, excludeSpecs);
    }
    return false;
}

// ------------------------------------------------------------ result list

int TFilesList::Compare(const TFileObject& a, const TFileObject& b) const {
    switch (FSorted) {
        case soUnsort: return 0;
        case soByName: return CompareText(a.FileName, b.FileName, FCaseSensitive);
        case soByType:
            return CompareText(ExtractFileExt(a.FileName), ExtractFileExt(b.FileName),
                               FCaseSensitive);
        case soBySize: return a.Size() < b.Size() ? -1 : a.Size() > b.Size() ? 1 : 0;
        case soByTime: return a.Time < b.Time ? -1 : a.Time > b.Time ? 1 : 0;
    }
    return 0;
}

int TFilesList::Add(TFileObject item) {
    auto pos = FItems.end();
    if (FSorted != soUnsort)
        pos = std::upper_bound(FItems.begin(), FItems.end(), item,
                               [this](const TFileObject& x, const TFileObject& y) {
                                   return Compare(x, y) < 0;
                               });
    pos = FItems.insert(pos, std::move(item));
    return static_cast<int>(pos - FItems.begin());
}

void TFilesList::Resort() {
    if (FSorted == soUnsort) return;
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const TFileObject& x, const TFileObject& y) {
                         return Compare(x, y) < 0;
                     });
}

void TFilesList::SetSorted(TqblSortOptions v) {
    FSorted = v;
    Resort();
}

void TFilesList::SetCaseSensitive(bool v) {
    FCaseSensitive = v;
    Resort();
}

// ---------------------------------------------------------------- scanner

TQblFileScan::TQblFileScan(TComponent* AOwner) : TComponent(AOwner) {
    FUpdateFileListProc = [this](const std::string& Dir, const TSearchRec& SearchRec) {
        DoUpdateFileList(Dir, SearchRec);
    };
}

void TQblFileScan::SetFileSpec(const TStringList& v) {
    FFileSpec.Assign(v);
    FFileMask.clear();
}

void TQblFileScan::SetFileMask(const std::string& v) {
    FFileMask = v;
    FFileSpec.Clear();
}

void TQblFileScan::SetRootDir(const std::string& v) { FRootDir = AppendDirTail(v); }

void TQblFileScan::SetAttribute(TqblFileAttr flag, bool on) {
    if (flag > 15) return;
    if (on)
        FAttributes.Include(flag);
    else
        FAttributes.Exclude(flag);
}

void TQblFileScan::SetAttributeEx(TqblFileAttr flag, bool on) {
    if (flag > 15) return;
    if (on)
        FAttributesEx.Include(flag);
    else
        FAttributesEx.Exclude(flag);
}

void TQblFileScan::Scan() {
    FFilesList.Clear();
    FFilesCount = 0;
    FFilesSize = 0;
    *FStopFlag = 0;
    FAttributesExWin = qblAttrsToWin(FAttributesEx);
    if (FFileMask.empty())
        ScanFileSpec();
    else
        ScanFileMask();
}

namespace {
void AddScanMask(TMaskCollection& masks, const std::string& mask) {
    masks.Add(mask.empty() || mask == "*.*" ? std::string("*") : mask);
}
}  // namespace

void TQblFileScan::ScanFileSpec() {
    auto& lines = FFileSpec.Items();
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& s) { return Trim(s).empty(); }),
                lines.end());
    // A line without a folder is taken from RootDir, or else from the
    // current folder.
    auto rootOf = [this](const std::string& line) {
        std::string dir = DirPartOfSpec(line);
        if (dir.empty()) dir = FRootDir;
        if (dir.empty()) dir = AppendDirTail(GetCurrentDir());
        return dir;
    };
    while (FFileSpec.Count() > 0 && *FStopFlag == 0) {
        const std::string root = rootOf(FFileSpec[0]);
        std::vector<std::string> maskList{ExtractFileName(FFileSpec[0])};
        // Gather the masks of every other line for this root, so that no
        // folder is scanned twice. Folder names compare case-sensitively:
        // on Linux "Links/" and "links/" are two folders.
        for (int i = 1; i < FFileSpec.Count();) {
            if (rootOf(FFileSpec[i]) != root) {
                ++i;
                continue;
            }
            std::string n = ExtractFileName(FFileSpec[i]);
            bool placed = false;
            for (auto& m : maskList) {
                if (MatchesMask(n, m)) {
                    placed = true;
                } else if (MatchesMask(m, n)) {
                    m = n;
                    placed = true;
                }
                if (placed) break;
            }
            if (!placed) maskList.push_back(n);
            FFileSpec.Delete(i);
        }
        TMaskCollection masks;
        for (const auto& m : maskList) AddScanMask(masks, m);
        if (OnRootDirChange) OnRootDirChange(this, root);
        FFileSpec.Delete(0);
        DoScanMaskCollection(root, qblAttrsToWin(FAttributes), masks);
    }
    if (OnFinished) OnFinished(this, FFilesCount, FFilesSize);
}

void TQblFileScan::ScanFileMask() {
    if (FRootDir.empty() || !DirExists(FRootDir)) return;
    TMaskCollection masks;
    std::string rest = FFileMask;
    while (!rest.empty()) {
        std::string m = GetToken(rest, ",");
        size_t b = m.find_first_not_of(' ');
        if (b == std::string::npos) continue;  // an empty mask is ignored
        size_t e = m.find_last_not_of(' ');
        AddScanMask(masks, m.substr(b, e - b + 1));
    }
    if (masks.Count() > 0) DoScanMaskCollection(FRootDir, qblAttrsToWin(FAttributes), masks);
    if (OnFinished) OnFinished(this, FFilesCount, FFilesSize);
}

void TQblFileScan::DoScanMaskCollection(const std::string& root, uint32_t attributes,
                                        const TMaskCollection& masks) {
    if (FScanOptions == soScanDrvs) {
        for (const auto& drive : GetLogicalDrives()) {
            if (*FStopFlag) break;
            ScanDir(AppendDirTail(drive), attributes, masks);
        }
    } else {
        ScanDir(AppendDirTail(root), attributes, masks);
    }
}

namespace {

// The entries of the folder open at Fd, "." and ".." left out, in the order
// the system returns them; each one looked up relative to the folder, so
// that a folder whose path is longer than the system takes is read as well
// as any other. Symbolic links are followed for size, time and attributes;
// a dangling link is left out. Err: the errno value when the folder cannot
// be read (0 otherwise); Unreadable: the entries that cannot be looked up
// (a folder that may be listed but not searched), with the errno value.
std::vector<TSearchRec> ReadFolder(int Fd, int& Err, std::vector<std::pair<std::string, int>>& Unreadable) {
    std::vector<TSearchRec> entries;
    Err = 0;
    const int own = ::dup(Fd);
    DIR* d = own < 0 ? nullptr : ::fdopendir(own);
    if (d == nullptr) {
        Err = errno ? errno : EBADF;
        if (own >= 0) ::close(own);
        return entries;
    }
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            Err = errno;
            break;
        }
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        struct stat st;
        if (::fstatat(Fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) Unreadable.emplace_back(n, errno);  // else gone meanwhile
            continue;
        }
        TSearchRec sr;
        sr.IsSymLink = S_ISLNK(st.st_mode);
        if (sr.IsSymLink && ::fstatat(Fd, n, &st, 0) != 0) continue;  // dangling
        sr.Name = n;
        sr.Attr = FileAttrFromMode(sr.Name, st.st_mode);
        sr.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
        sr.TimeT = st.st_mtim.tv_sec;
        sr.Time = UnixToDosDateTime(sr.TimeT);
        entries.push_back(std::move(sr));
    }
    ::closedir(d);
    return entries;
}

}  // namespace

void TQblFileScan::ScanDir(const std::string& dir, uint32_t attributes,
                           const TMaskCollection& masks) {
    ScanDirAt(AT_FDCWD, dir.empty() ? std::string(".") : dir, dir, attributes, masks);
}

void TQblFileScan::ScanDirAt(int parentFd, const std::string& name, const std::string& dir,
                             uint32_t attributes, const TMaskCollection& masks) {
    // The folder is opened relative to its parent's descriptor: its path
    // may be longer than a path the system takes.
    TFileHandle fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
        const int err = errno;
        if (err != ENOENT && OnScanError) OnScanError(this, dir, err);
        return;
    }
    // Symbolic links to folders are followed as links to files are; a link
    // leading back to a folder the walk is inside would make it endless.
    struct stat st;
    if (::fstat(fd.Get(), &st) == 0) {
        const std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
        if (std::find(FDirChain.begin(), FDirChain.end(), id) != FDirChain.end()) return;
        FDirChain.push_back(id);
    } else {
        FDirChain.emplace_back(~uint64_t{0}, ~uint64_t{0});
    }
    struct TPop {
        std::vector<std::pair<uint64_t, uint64_t>>& Chain;
        ~TPop() { Chain.pop_back(); }
    } pop{FDirChain};

    if (OnRecurseDir) OnRecurseDir(this, dir);
    // The folder is read completely before its entries are handled; the
    // entries are still handled in the order the system returned them.
    // One descriptor per level stays open (no directory stream).
    int err = 0;
    std::vector<std::pair<std::string, int>> unreadable;
    const std::vector<TSearchRec> entries = ReadFolder(fd.Get(), err, unreadable);
    if (err != 0 && OnScanError) OnScanError(this, dir, err);
    for (const auto& [entry, why] : unreadable)
        if (masks.Matches(entry) && OnScanError) OnScanError(this, dir + entry, why);
    for (const TSearchRec& sr : entries) {
        if (*FStopFlag) break;
        const bool isDir = (sr.Attr & faDirectory) != 0;
        if (qblAttrPasses(sr.Attr, attributes, FAttributesExWin)) {
            if (isDir) {
                if (FUpdateList && FUpdateFileListProc && dir.size() + sr.Name.size() < PATH_MAX)
                    FUpdateFileListProc(dir + sr.Name + PathDelim, sr);
            } else if (masks.Matches(sr.Name)) {
                if (dir.size() + sr.Name.size() >= PATH_MAX) {
                    // Those who take the list open the files by their paths,
                    // and this one's is longer than the system takes: it is
                    // named as left out, not listed.
                    if (OnScanError) OnScanError(this, dir + sr.Name, ENAMETOOLONG);
                } else {
                    ++FFilesCount;
                    FFilesSize += sr.Size;
                    if (OnScanFile) OnScanFile(this, sr.Name, FFilesCount, FFilesSize);
                    if (FUpdateList && FUpdateFileListProc) FUpdateFileListProc(dir, sr);
                }
            }
        }
        if (FRecurseDirs && isDir &&
            ((sr.Attr & faHidden) == 0 || FIncludeHiddenDirs))
            ScanDirAt(fd.Get(), sr.Name, dir + sr.Name + PathDelim, attributes, masks);
        Application->ProcessMessages();
    }
}

void TQblFileScan::DoUpdateFileList(const std::string& Dir, const TSearchRec& SearchRec) {
    TFileObject item;
    if ((SearchRec.Attr & faDirectory) == 0) item.FileName = SearchRec.Name;
    item.Directory = Dir;
    item.SizeLow = static_cast<uint32_t>(static_cast<uint64_t>(SearchRec.Size));
    item.SizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(SearchRec.Size) >> 32);
    item.Attr = SearchRec.Attr;
    item.Time = SearchRec.Time;
    FFilesList.Add(std::move(item));
}

}  // namespace corvaline
