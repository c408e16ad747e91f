// The component model the engine, the network layer and the window share:
// small sets over enumerations, the exception family, owned components,
// string lists, the abstract stream and the application hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvaline {

// ---------------------------------------------------------------- sets
// A set over a plain enumeration with at most 64 values.
template <typename T>
class TSet {
public:
    constexpr TSet() = default;
    constexpr TSet(std::initializer_list<T> items) {
        for (T t : items) bits_ |= bit(t);
    }
    static constexpr TSet FromBits(uint64_t b) { TSet s; s.bits_ = b; return s; }
    constexpr bool Contains(T t) const { return (bits_ & bit(t)) != 0; }
    constexpr TSet& Include(T t) { bits_ |= bit(t); return *this; }
    constexpr TSet& Exclude(T t) { bits_ &= ~bit(t); return *this; }
    constexpr bool Empty() const { return bits_ == 0; }
    constexpr uint64_t Bits() const { return bits_; }
    constexpr TSet operator+(TSet o) const { return FromBits(bits_ | o.bits_); }
    constexpr TSet operator-(TSet o) const { return FromBits(bits_ & ~o.bits_); }
    constexpr TSet operator*(TSet o) const { return FromBits(bits_ & o.bits_); }
    constexpr bool operator==(const TSet&) const = default;

private:
    static constexpr uint64_t bit(T t) { return uint64_t{1} << static_cast<unsigned>(t); }
    uint64_t bits_ = 0;
};

// ---------------------------------------------------------- exceptions
class Exception : public std::exception {
public:
    explicit Exception(std::string msg) : Message(std::move(msg)) {}
    const char* what() const noexcept override { return Message.c_str(); }
    std::string Message;
};

class EStreamError : public Exception { using Exception::Exception; };
class EReadError : public EStreamError {
public:
    EReadError() : EStreamError("Stream read error") {}
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    EWriteError() : EStreamError("Stream write error") {}
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError { using EStreamError::EStreamError; };
class EFCreateError : public EStreamError { using EStreamError::EStreamError; };
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};
// An operating-system call failed; Code is the errno value.
class EOSError : public Exception {
public:
    EOSError(std::string msg, int code) : Exception(std::move(msg)), Code(code) {}
    int Code;
};

// ----------------------------------------------------------- components
// A component may own others: they are destroyed with their owner.
class TComponent {
public:
    explicit TComponent(TComponent* AOwner = nullptr);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& v) { FName = v; }
    int ComponentCount() const { return static_cast<int>(FComponents.size()); }
    TComponent* Components(int i) const { return FComponents[static_cast<size_t>(i)]; }

    // Creates a component owned by `owner`; the owner destroys it.
    template <typename T, typename... Args>
    static T* CreateOwned(TComponent* owner, Args&&... args) {
        auto p = std::make_unique<T>(owner, std::forward<Args>(args)...);
        return p.release();  // ownership now held by `owner` (registered in ctor)
    }

private:
    void InsertComponent(TComponent* c);
    void RemoveComponent(TComponent* c);

    TComponent* FOwner = nullptr;
    std::string FName;
    std::vector<TComponent*> FComponents;
};

// --------------------------------------------------------- string lists
class TStringList {
public:
    TStringList() = default;
    TStringList(std::initializer_list<std::string> items) : FItems(items) {}
    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& operator[](int i) const { return FItems[static_cast<size_t>(i)]; }
    std::string& operator[](int i) { return FItems[static_cast<size_t>(i)]; }
    int Add(const std::string& s) { FItems.push_back(s); return Count() - 1; }
    void Insert(int i, const std::string& s) { FItems.insert(FItems.begin() + i, s); }
    void Delete(int i) { FItems.erase(FItems.begin() + i); }
    void Clear() { FItems.clear(); }
    void Assign(const TStringList& o) { FItems = o.FItems; }
    // Index of the first line equal to s ignoring ASCII case, or -1.
    int IndexOf(const std::string& s) const;
    std::vector<std::string>& Items() { return FItems; }
    const std::vector<std::string>& Items() const { return FItems; }
    bool operator==(const TStringList&) const = default;

private:
    std::vector<std::string> FItems;
};

// ------------------------------------------------------------- streams
enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// The framework's abstract stream: size, read, write and seek; position
// and size are derived from seek.
class TStream {
public:
    virtual ~TStream() = default;
    virtual int64_t Read(void* Buffer, int64_t Count) = 0;
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
    virtual void SetSize(int64_t NewSize);
    virtual int64_t GetSize();

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t p) { Seek(p, soBeginning); }
    int64_t Size() { return GetSize(); }
    // Reads or writes exactly Count bytes; a short transfer raises
    // EReadError / EWriteError.
    void ReadBuffer(void* Buffer, int64_t Count);
    void WriteBuffer(const void* Buffer, int64_t Count);
};

// ---------------------------------------------------------- application
// Process-wide hooks: the window program installs Qt's event processing
// and a message box; headless callers leave ProcessMessages empty and get
// stderr for exceptions.
class TApplication {
public:
    std::function<void()> OnProcessMessages;
    std::function<void(const Exception&)> OnShowException;
    std::string Title = "Corvaline Pro 1.0";

    void ProcessMessages() {
        if (OnProcessMessages) OnProcessMessages();
    }
    void ShowException(const Exception& e);
};
extern TApplication* Application;

// Milliseconds since an arbitrary start (monotonic).
uint32_t GetTickCount();
uint64_t GetTickCount64();

// ASCII-only case-insensitive helpers used across the layers.
std::string UpperCase(std::string s);
std::string LowerCase(std::string s);
bool SameText(const std::string& a, const std::string& b);
std::string Trim(const std::string& s);
std::string IntToStr(int64_t v);

}  // namespace corvaline
