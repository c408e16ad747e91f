/*
 * Implements the component model's out-of-line parts: owners hold raw pointers to the components
 * they own and delete them when destroyed, stream size comes from Seek, and one global
 * TApplication sends exceptions to its hook or to stderr.
 */
#include "platform/Classes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvaline {

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    // Registering here lets CreateOwned release its pointer, because the owner's destructor now
    // deletes this component.
    if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Destroy owned components, last created first.
    while (!FComponents.empty()) {
        TComponent* c = FComponents.back();
        FComponents.pop_back();
        // Clearing the back pointer stops the child's destructor from calling RemoveComponent on
        // the list being emptied.
        c->FOwner = nullptr;
        delete c;  // owned through the component tree
    }
    // A component destroyed before its owner leaves the owner's list, so the owner does not delete
    // it a second time.
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* c) { FComponents.push_back(c); }

void TComponent::RemoveComponent(TComponent* c) {
    auto it = std::find(FComponents.begin(), FComponents.end(), c);
    if (it != FComponents.end()) FComponents.erase(it);
}

int TStringList::IndexOf(const std::string& s) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (SameText(FItems[i], s)) return static_cast<int>(i);
    return -1;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support SetSize"); }

int64_t TStream::GetSize() {
    // The position is restored afterwards, and the offset Seek returns for the end is the size.
    int64_t pos = Seek(0, soCurrent);
    int64_t end = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return end;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
    if (Count != 0 && Read(Buffer, Count) != Count) throw EReadError();
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
    if (Count != 0 && Write(Buffer, Count) != Count) throw EWriteError();
}

void TApplication::ShowException(const Exception& e) {
    if (OnShowException)
        OnShowException(e);
    else
        std::fprintf(stderr, "%s\n", e.Message.c_str());
}

static TApplication gApplication;
TApplication* Application = &gApplication;

uint64_t GetTickCount64() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
// Truncating to 32 bits makes the count wrap every 2^32 ms, about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

std::string UpperCase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}
std::string LowerCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}
bool SameText(const std::string& a, const std::string& b) {
    // ASCII case folding keeps the length, so strings of unequal size fail before either is
    // copied.
    return a.size() == b.size() && UpperCase(a) == UpperCase(b);
}
std::string Trim(const std::string& s) {
    // Every byte at or below space counts as blank, control bytes included, so "\t ab\n" gives
    // "ab".
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}
std::string IntToStr(int64_t v) { return std::to_string(v); }

}  // namespace corvaline
