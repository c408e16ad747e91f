// The writer's entry list: one element per entry of the archive being
// built, in archive order (entries kept from the existing archive first,
// then the files the scan found), with what to do for each; and the rules
// that turn a source path into the name an entry is stored under.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/format/Qblziprec.h"
#include "platform/Classes.h"

namespace corvaline {

// What the writer does with an entry.
enum THeaderStatus : uint8_t {
    hsAdd,     // pack from disk
    hsCopy,    // copy from the existing archive
    hsSkip,    // leave out
    hsRename,  // copy from the existing archive under a new name
};

// Text that almost every entry leaves empty (entry comment, central extra
// field, raw name): a single pointer while empty, so that a list of a few
// hundred thousand entries does not carry three empty strings each.
class TEntryText {
public:
    TEntryText() = default;
    TEntryText(const std::string& S) { assign(S.data(), S.size()); }
    TEntryText(const TEntryText& O) { assign(O.data(), O.size()); }
    TEntryText(TEntryText&&) noexcept = default;
    TEntryText& operator=(const TEntryText& O) {
        if (this != &O) assign(O.data(), O.size());
        return *this;
    }
    TEntryText& operator=(TEntryText&&) noexcept = default;
    TEntryText& operator=(const std::string& S) {
        assign(S.data(), S.size());
        return *this;
    }

    const std::string& str() const { return FText ? *FText : Empty(); }
    operator const std::string&() const { return str(); }
    bool empty() const { return !FText || FText->empty(); }
    size_t size() const { return FText ? FText->size() : 0; }
    const char* data() const { return str().data(); }
    char* data() { return Edit().data(); }
    void clear() { FText.reset(); }
    void assign(const char* P, size_t N) {
        if (N == 0) {
            FText.reset();
        } else {
            Edit().assign(P, N);
        }
    }
    void append(const char* P, size_t N) {
        if (N > 0) Edit().append(P, N);
    }
    TEntryText& operator+=(const std::string& S) {
        append(S.data(), S.size());
        return *this;
    }
    friend bool operator==(const TEntryText& A, const std::string& B) { return A.str() == B; }

private:
    static const std::string& Empty() {
        static const std::string kEmpty;
        return kEmpty;
    }
    std::string& Edit() {
        if (!FText) FText = std::make_unique<std::string>();
        return *FText;
    }
    std::unique_ptr<std::string> FText;
};

// Where an entry is and what it carries besides its central header.
struct TCompFileInfo {
    int64_t Offset = 0;  // local header: in the old archive, then in the new one
    uint32_t CommentLen = 0;
    uint16_t UnpackedHigh = 0;
    uint16_t PackedHigh = 0;
    uint16_t ExtraLen = 0;
    THeaderStatus Status = hsAdd;
    bool EncryptedHeaders = false;
    TEntryText Comment;
    TEntryText Extra;  // the central extra field
    // The stored name bytes of a kept entry, when converting its name back
    // would not give them again (empty otherwise).
    TEntryText RawName;
};

// Sizes, date and attributes of an entry, from its central header.
struct THeaderInfo {
    int64_t UnpackedSize = 0;
    int64_t PackedSize = 0;
    uint32_t FileDate = 0;  // packed DOS date/time
    uint32_t Attr = 0;      // Windows attribute bits
};

// The header list of one writer operation. Names are looked up ignoring
// (ASCII) case through an index, so a lookup costs the same whether the
// list holds ten entries or a few hundred thousand.
class TCompHeaderObj {
public:
    // Creates (empties) the lists.
    void INIT();
    // Appends one entry with a copy of its central header.
    bool AddItem(const TCompFileInfo& Info, const std::string& Name, int RootLen,
                 const TCentralFileHeader& Header);
    TCompFileInfo& FileLocationData(int Index) { return FFileInfo[static_cast<size_t>(Index)]; }
    const TCompFileInfo& FileLocationData(int Index) const {
        return FFileInfo[static_cast<size_t>(Index)];
    }
    // Frees every element and the archive comment; the count becomes 0.
    void CLEAR_LIST();
    void DONE() { CLEAR_LIST(); }

    int Count() const { return static_cast<int>(FNames.size()); }
    const std::string& FileName(int Index) const { return FNames[static_cast<size_t>(Index)]; }
    // Renames an entry and keeps the index in step.
    void SetFileName(int Index, const std::string& Name);
    int RootLen(int Index) const { return FRootLens[static_cast<size_t>(Index)]; }
    void SetRootLen(int Index, int Len) { FRootLens[static_cast<size_t>(Index)] = Len; }
    TCentralFileHeader& Header(int Index) { return FHeaders[static_cast<size_t>(Index)]; }
    const TCentralFileHeader& Header(int Index) const { return FHeaders[static_cast<size_t>(Index)]; }

    // First entry (lowest index) whose name equals Name ignoring ASCII
    // case, or -1.
    int IndexOfName(const std::string& Name) const;
    // Takes an entry's name out of the lookups (an entry that is replaced
    // no longer holds its name).
    void DropName(int Index);

    std::string ArchiveComment;
    bool Modified = false;

private:
    // Hash of a name with ASCII letters folded to upper case.
    static uint32_t NameHash(const std::string& Name);
    void IndexAdd(const std::string& Name, int Index) const;
    void IndexRemove(const std::string& Name, int Index) const;
    void IndexGrow() const;

    std::vector<std::string> FNames;
    std::vector<int> FRootLens;
    std::vector<TCompFileInfo> FFileInfo;
    std::vector<TCentralFileHeader> FHeaders;
    // The name index: an open-addressing table (linear probing, at most half
    // full) of entry numbers with their name hashes; 8 bytes a slot and no
    // allocation per entry. Built on the first lookup (a fresh archive never
    // needs it), then kept in step with every change.
    struct TSlot {
        int32_t Entry;  // kEmpty, kGone or an entry number
        uint32_t Hash;
    };
    static constexpr int32_t kEmpty = -1;
    static constexpr int32_t kGone = -2;
    void BuildIndex() const;
    mutable std::vector<TSlot> FSlots;
    mutable size_t FSlotsUsed = 0;  // entries and removed marks
    mutable bool FIndexed = false;
    std::vector<bool> FDropped;
};

// Reads sizes, date and attributes from a central header and its file info
// (sizes the header marks as ZIP64 come from the entry's 0x0001 field).
THeaderInfo GetHeaderInfo(const TCentralFileHeader& Header, const TCompFileInfo& Info);
// True when a central header marks any value as held by a 0x0001 field.
bool HasZip64Marks(const TCentralFileHeader& Header);
// The 0x0001 field of a central extra area for the values Header marks:
// 1 when found and complete, 0 when nothing is marked, -1 when a marked
// value is missing.
int CentralZip64Field(const TCentralFileHeader& Header, const std::string& Extra, TZip64Field& F);
// Writes date, both sizes (low 32 bits) and attributes into a central header.
void SetHeaderInfo(TCentralFileHeader& Header, const THeaderInfo& HI, TCompFileInfo& Info);

// The forms of stored names (declared with the frame's enumerations).
enum TStoredDirNames : uint8_t;

// The name under which the file Path, found under Root (with a trailing
// separator), is stored, in the native form (native separators, before the
// conversion to "/" and the OEM code page). DefaultDir serves the two
// explorer forms.
std::string FormatStoredName(const std::string& Path, const std::string& Root,
                             TStoredDirNames Form, const std::string& DefaultDir);

// The longest common directory of the directory parts of Specs (compared
// ignoring ASCII case), with a trailing separator.
std::string CommonSpecDir(const TStringList& Specs);

}  // namespace corvaline
