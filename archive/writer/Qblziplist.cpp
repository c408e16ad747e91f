/*
 * Implements the writer's entry list as parallel vectors (names, root lengths, file info, central
 * headers, dropped flags), all addressed by entry number. A case-insensitive open-addressing name
 * index sits beside them. IndexOfName builds it on first lookup; after that, AddItem, SetFileName
 * and DropName keep it in step. Free functions move sizes, date and attributes between central
 * headers and THeaderInfo, reading marked sizes from the ZIP64 field. Others turn a source path
 * and root into a stored name.
 */
#include "archive/writer/Qblziplist.h"

#include <algorithm>
#include <cstdint>

#include "archive/common/Qblbase.h"
#include "platform/FileSys.h"

namespace corvaline {

// ------------------------------------------------------------ TCompHeaderObj

void TCompHeaderObj::INIT() { CLEAR_LIST(); }

bool TCompHeaderObj::AddItem(const TCompFileInfo& Info, const std::string& Name, int RootLen,
                             const TCentralFileHeader& h) {
    try {
        FNames.push_back(Name);
        FRootLens.push_back(RootLen);
        FFileInfo.push_back(Info);
        FHeaders.push_back(h);
        FDropped.push_back(false);
        // The new entry is already pushed, so its number is Count() - 1.
        if (FIndexed) IndexAdd(Name, Count() - 1);
        return true;
    } catch (const std::bad_alloc&) {
        // Keep the parallel lists the same length.
        size_t n = std::min({FNames.size(), FRootLens.size(), FFileInfo.size(), FHeaders.size()});
        // Cuts every list back to the shortest of the first four, so a half-appended entry does
        // not leave the vectors at different lengths.
        FNames.resize(n);
        FRootLens.resize(n);
        FFileInfo.resize(n);
        FHeaders.resize(n);
        FDropped.resize(n);
        return false;
    }
}

void TCompHeaderObj::CLEAR_LIST() {
    // Swapping with an empty vector releases capacity, which clear() would keep.
    std::vector<std::string>().swap(FNames);
    std::vector<int>().swap(FRootLens);
    std::vector<TCompFileInfo>().swap(FFileInfo);
    std::vector<TCentralFileHeader>().swap(FHeaders);
    std::vector<bool>().swap(FDropped);
    std::vector<TSlot>().swap(FSlots);
    FSlotsUsed = 0;
    // With the index marked unbuilt, the next lookup rebuilds it from scratch.
    FIndexed = false;
    ArchiveComment.clear();
    Modified = false;
}

void TCompHeaderObj::SetFileName(int Index, const std::string& Name) {
    std::string& cur = FNames[static_cast<size_t>(Index)];
    if (cur == Name) return;
    const bool dropped = FDropped[static_cast<size_t>(Index)];
    // A dropped entry has no slot, so its new name is stored but not indexed.
    if (FIndexed && !dropped) IndexRemove(cur, Index);
    cur = Name;
    if (FIndexed && !dropped) IndexAdd(Name, Index);
}

void TCompHeaderObj::DropName(int Index) {
    // Dropping twice is a no-op, so IndexRemove runs at most once per entry.
    if (FDropped[static_cast<size_t>(Index)]) return;
    FDropped[static_cast<size_t>(Index)] = true;
    if (FIndexed) IndexRemove(FNames[static_cast<size_t>(Index)], Index);
}

void TCompHeaderObj::BuildIndex() const {
    // Starts at 64 slots; IndexAdd grows the table as the entries go in.
    FSlots.assign(64, TSlot{kEmpty, 0});
    FSlotsUsed = 0;
    FIndexed = true;
    for (size_t i = 0; i < FNames.size(); ++i)
        if (!FDropped[i]) IndexAdd(FNames[i], static_cast<int>(i));
}

uint32_t TCompHeaderObj::NameHash(const std::string& Name) {
    // ASCII lowercase is folded before hashing, so "a.txt" and "A.TXT" start the same probe chain;
    // other bytes are hashed as they are.
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : Name) {
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        h = (h ^ c) * 16777619u;
    }
    return h;
}

int TCompHeaderObj::IndexOfName(const std::string& Name) const {
    if (!FIndexed) BuildIndex();
    const uint32_t h = NameHash(Name);
    const size_t mask = FSlots.size() - 1;
    // The walk does not stop at the first match but runs on to an empty slot. It skips removed
    // marks (negative) and compares strings only when the stored hash matches. An empty slot
    // always exists because the table is kept at most half full.
    int best = -1;
    // Equal names may be held by several entries: the lowest number wins.
    for (size_t p = h & mask; FSlots[p].Entry != kEmpty; p = (p + 1) & mask) {
        const TSlot& s = FSlots[p];
        if (s.Entry >= 0 && s.Hash == h && (best < 0 || s.Entry < best) &&
            SameText(FNames[static_cast<size_t>(s.Entry)], Name))
            best = s.Entry;
    }
    return best;
}

void TCompHeaderObj::IndexGrow() const {
    std::vector<TSlot> old;
    old.swap(FSlots);
    // Room for the entries at a load of at most 0.4, so that growing
    // again is far off; the table grows when it is half full.
    size_t size = 64;
    while (size < 2 * FNames.size() + FNames.size() / 2 + 2) size *= 2;
    // Sizes stay powers of two, so hash & (size - 1) picks a slot. For 100 entries the bound is
    // 2*100 + 50 + 2 = 252, giving 256 slots, which grows again only past 128 used.
    FSlots.assign(size, TSlot{kEmpty, 0});
    FSlotsUsed = 0;
    const size_t mask = size - 1;
    for (const TSlot& s : old) {
        // Removed marks are not copied, so a rebuild also clears them from FSlotsUsed.
        if (s.Entry < 0) continue;
        size_t p = s.Hash & mask;
        while (FSlots[p].Entry != kEmpty) p = (p + 1) & mask;
        FSlots[p] = s;
        ++FSlotsUsed;
    }
}

void TCompHeaderObj::IndexAdd(const std::string& Name, int Index) const {
    // FSlotsUsed counts removed marks as well. With 64 slots and 32 used, 2 * 33 = 66 > 64, so the
    // table grows first.
    if (2 * (FSlotsUsed + 1) > FSlots.size()) IndexGrow();
    const uint32_t h = NameHash(Name);
    const size_t mask = FSlots.size() - 1;
    size_t p = h & mask;
    while (FSlots[p].Entry != kEmpty) p = (p + 1) & mask;
    FSlots[p] = TSlot{Index, h};
    ++FSlotsUsed;
}

void TCompHeaderObj::IndexRemove(const std::string& Name, int Index) const {
    const uint32_t h = NameHash(Name);
    const size_t mask = FSlots.size() - 1;
    for (size_t p = h & mask; FSlots[p].Entry != kEmpty; p = (p + 1) & mask) {
        // The name only locates the chain; the slot is matched by entry number, so another entry
        // with an equal name keeps its slot. If no slot matches, nothing changes.
        if (FSlots[p].Entry == Index) {
            FSlots[p].Entry = kGone;  // keeps the probe chains intact
            return;
        }
    }
}

// --------------------------------------------------------------- header info

bool HasZip64Marks(const TCentralFileHeader& Header) {
    return Header.UnpackedSize == ZIP64_MARK32 || Header.PackedSize == ZIP64_MARK32 ||
           Header.RelativeOffset == ZIP64_MARK32 || Header.DiskNumberStart == ZIP64_MARK16;
}

int CentralZip64Field(const TCentralFileHeader& Header, const std::string& Extra, TZip64Field& F) {
    if (!HasZip64Marks(Header)) return 0;
    // Passes which of the four values are marked. Any result other than 1 is reported as -1.
    const int r = FindZip64Field(reinterpret_cast<const uint8_t*>(Extra.data()), static_cast<int>(Extra.size()),
                                 Header.UnpackedSize == ZIP64_MARK32, Header.PackedSize == ZIP64_MARK32,
                                 Header.RelativeOffset == ZIP64_MARK32, Header.DiskNumberStart == ZIP64_MARK16, F);
    return r == 1 ? 1 : -1;
}

THeaderInfo GetHeaderInfo(const TCentralFileHeader& Header, const TCompFileInfo& Info) {
    THeaderInfo hi;
    hi.UnpackedSize = Join64(Header.UnpackedSize, Info.UnpackedHigh);
    hi.PackedSize = Join64(Header.PackedSize, Info.PackedHigh);
    // Only size marks trigger the lookup; if it fails, the sizes from Join64 stand.
    if (Header.UnpackedSize == ZIP64_MARK32 || Header.PackedSize == ZIP64_MARK32) {
        TZip64Field f;
        if (CentralZip64Field(Header, Info.Extra, f) == 1) {
            // The top bit is masked so the value stays non-negative as int64_t.
            if (f.HasUnpacked) hi.UnpackedSize = static_cast<int64_t>(f.UnpackedSize & 0x7FFFFFFFFFFFFFFF);
            if (f.HasPacked) hi.PackedSize = static_cast<int64_t>(f.PackedSize & 0x7FFFFFFFFFFFFFFF);
        }
    }
    hi.FileDate = Header.DateTime;
    hi.Attr = Header.ExternalAttributes;
    return hi;
}

void SetHeaderInfo(TCentralFileHeader& Header, const THeaderInfo& HI, TCompFileInfo& Info) {
    Header.DateTime = HI.FileDate;
    // The header gets the low 32 bits and Info gets bits 32 to 47. For 0x123456789, the header
    // holds 0x23456789 and UnpackedHigh holds 1.
    Header.UnpackedSize = static_cast<uint32_t>(HI.UnpackedSize);
    Header.PackedSize = static_cast<uint32_t>(HI.PackedSize);
    Header.ExternalAttributes = HI.Attr;
    Info.UnpackedHigh = static_cast<uint16_t>(static_cast<uint64_t>(HI.UnpackedSize) >> 32);
    Info.PackedHigh = static_cast<uint16_t>(static_cast<uint64_t>(HI.PackedSize) >> 32);
}

// -------------------------------------------------------------- stored names

namespace {

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
    // A shorter string can never match, and the size check keeps substr within range.
    return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The last part of a path, keeping the trailing separator of a directory.
std::string LastPart(const std::string& path) {
    // The trailing separator is stripped so ExtractFileName returns the folder's own name, then
    // added back. With '/', "/x/docs/" gives "docs/".
    if (!path.empty() && path.back() == PathDelim) {
        std::string dir = path.substr(0, path.size() - 1);
        return ExtractFileName(dir) + PathDelim;
    }
    return ExtractFileName(path);
}

std::string WithoutRoot(const std::string& path, const std::string& root) {
    // An empty root, or a path not under it (ignoring case), leaves the path whole.
    if (!root.empty() && StartsWithNoCase(path, root)) return path.substr(root.size());
    return path;
}

}  // namespace

std::string FormatStoredName(const std::string& Path, const std::string& Root,
                             TStoredDirNames Form, const std::string& DefaultDir) {
    switch (Form) {
        case sdNone:
            return LastPart(Path);
        case sdAbsolute:
        case sdAbsoluteNoDrv:
            // No drive letters here: the absolute path is the whole path.
            return Path;
        case sdAbsoluteNoRoot:
            // Only one leading separator is removed.
            return !Path.empty() && Path.front() == PathDelim ? Path.substr(1) : Path;
        case sdRelative:
            return WithoutRoot(Path, Root);
        case sdRelativeStoreStart: {
            // Keep the root's own folder name in front.
            std::string parent = ExtractFilePath(ExcludeTrailingPathDelimiter(Root));
            // With Root "/data/proj/", parent is "/data/", so "/data/proj/a.txt" is stored as
            // "proj/a.txt". With no parent, this falls back to the plain relative form.
            if (Root.empty() || parent.empty()) return WithoutRoot(Path, Root);
            return WithoutRoot(Path, parent);
        }
        case sdExplorer_Auto:
        case sdExplorer_UserDefineDefaultDir: {
            std::string dd = IncludeTrailingPathDelimiter(DefaultDir);
            // The root is compared to the default dir ignoring case, but the default-dir prefix
            // test below is case-sensitive.
            if (SameText(IncludeTrailingPathDelimiter(Root), dd)) return WithoutRoot(Path, Root);
            if (!dd.empty() && Path.compare(0, dd.size(), dd) == 0) return Path.substr(dd.size());
            return Path;
        }
    }
    // Reached only for a Form outside the listed cases; the path is returned unchanged.
    return Path;
}

std::string CommonSpecDir(const TStringList& Specs) {
    if (Specs.Count() == 0) return "";
    std::string common = ExtractFilePath(Specs[0]);
    for (int i = 1; i < Specs.Count(); ++i) {
        std::string dir = ExtractFilePath(Specs[i]);
        size_t n = 0;
        // Compares one character at a time, ignoring case.
        while (n < common.size() && n < dir.size() &&
               SameText(std::string(1, common[n]), std::string(1, dir[n])))
            ++n;
        common.resize(n);
        // Cuts back to the last separator so a partly shared folder name does not count. "/a/abc/"
        // and "/a/abd/" share "/a/ab", which becomes "/a/". With no separator the result is empty.
        size_t cut = common.rfind(PathDelim);
        common.resize(cut == std::string::npos ? 0 : cut + 1);
    }
    return common;
}

}  // namespace corvaline
