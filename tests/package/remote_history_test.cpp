// The network commands over a store in memory: what an upload that fails
// at each step leaves on the server, the dated copies kept and pruned only
// after the new backup is verified, restoring a chosen copy, a missing
// backup, a server that is not the one pinned, and a cancel mid-transfer.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "commands_display.h"
#include "net/IdException.h"

using namespace corvaline;
using namespace commandstest;

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The server's folder as a map of names to contents, with faults to order.
struct TServerState {
    // A map, so iteration, List() and Dated() all run in ascending name order.
    std::map<std::string, std::string> Files;
    std::vector<std::string> Calls;  // "Put qor.bak.part", "Rename a b", ...
    // Each fault is keyed by the name the operation targets: Put and NoSpace by the uploaded name
    // such as "qor.bak.part", FailRename by the destination, FailDelete by the deleted name.
    std::set<std::string> FailPut, ShortPut, FailRename, FailDelete, NoSpace;
    bool FailList = false;
    bool IdentityChanged = false;
    // Called after OnWorkBegin and before the data is stored, so a cancel issued from here lands
    // in mid-transfer.
    std::function<void()> DuringPut;  // runs in the middle of every Put
    bool Aborted = false;
    // Counts Connect calls, letting tests prove a run was refused before any login.
    int Connects = 0;
    // While false, Copy records no call and returns false, so the commands must upload the dated
    // copy themselves.
    bool CanCopy = false;  // as WebDAV's COPY
};

// IRemoteStore kept entirely in the shared TServerState: every store the factory makes works on
// the same state, so files and calls survive from one run to the next and tests can inspect them.
class TMemoryStore : public IRemoteStore {
public:
    explicit TMemoryStore(TServerState& S) : FS(S) {}
    // Aborted is cleared so an earlier cancel does not end the next run; on a changed identity it
    // throws before FConnected is set, carrying the new fingerprint.
    void Connect() override {
        ++FS.Connects;
        FS.Aborted = false;
        if (FS.IdentityChanged)
            throw ERemoteIdentityError("The server's host key has changed", "SHA256:new", true);
        FConnected = true;
    }
    void Disconnect() override { FConnected = false; }
    bool Connected() const override { return FConnected; }
    std::string Security() const override { return "SSH"; }
    std::string Fingerprint() const override { return "SHA256:known"; }
    // The call is recorded before any fault fires, so failed uploads still appear in Calls;
    // NoSpace is checked ahead of FailPut.
    void Put(const std::string& Local, const std::string& Name) override {
        FS.Calls.push_back("Put " + Name);
        if (FS.NoSpace.count(Name)) throw ERemoteNoSpace("507 Insufficient Storage");
        if (FS.FailPut.count(Name)) throw EIdException("connection cut");
        std::string data = ReadAll(Local);
        if (OnWorkBegin) OnWorkBegin(wmWrite, static_cast<int64_t>(data.size()));
        if (FS.DuringPut) FS.DuringPut();
        // After Abort, half the data is stored under Name and Put returns normally without OnWork
        // or OnWorkEnd: the commands must notice the cancel themselves.
        if (FS.Aborted) {  // a confirmed abort ends the transfer quietly
            FS.Files[Name] = data.substr(0, data.size() / 2);
            return;
        }
        if (OnWork) OnWork(wmWrite, static_cast<int64_t>(data.size()));
        // Full progress has already been reported when the stored copy is halved (a 100-byte
        // archive leaves 50), so only a later size check can catch it.
        if (FS.ShortPut.count(Name)) data.resize(data.size() / 2);
        FS.Files[Name] = data;
        if (OnWorkEnd) OnWorkEnd(wmWrite);
    }
    void Get(const std::string& Name, const std::string& Local) override {
        FS.Calls.push_back("Get " + Name);
        auto it = FS.Files.find(Name);
        // "No such file" is the reply text AMissingBackupIsSaidSo expects from ServerReply.
        if (it == FS.Files.end()) throw ERemoteNotFound("No such file");
        if (OnDownloadSize) OnDownloadSize(static_cast<int64_t>(it->second.size()));
        std::ofstream(Local, std::ios::binary) << it->second;
    }
    // Size records no call, which is why exact Calls sequences in the tests never list size
    // checks.
    int64_t Size(const std::string& Name) override {
        auto it = FS.Files.find(Name);
        if (it == FS.Files.end()) throw ERemoteNotFound("No such file");
        return static_cast<int64_t>(it->second.size());
    }
    // Keyed by the destination, so a refused rename of qor.bak.part to qor.bak is FailRename
    // "qor.bak"; From must exist or map::at throws std::out_of_range.
    void Rename(const std::string& From, const std::string& To) override {
        FS.Calls.push_back("Rename " + From + " " + To);
        if (FS.FailRename.count(To)) throw EIdException("rename refused");
        FS.Files[To] = FS.Files.at(From);
        FS.Files.erase(From);
    }
    bool Copy(const std::string& From, const std::string& To) override {
        if (!FS.CanCopy) return false;
        FS.Calls.push_back("Copy " + From + " " + To);
        FS.Files[To] = FS.Files.at(From);
        return true;
    }
    void Delete(const std::string& Name) override {
        FS.Calls.push_back("Delete " + Name);
        if (FS.FailDelete.count(Name)) throw EIdException("permission denied");
        FS.Files.erase(Name);
    }
    std::vector<TRemoteFile> List() override {
        if (FS.FailList) throw EIdException("listing refused");
        std::vector<TRemoteFile> out;
        for (const auto& [name, data] : FS.Files) out.push_back({name, static_cast<int64_t>(data.size()), -1});
        return out;
    }
    // Only sets the flag; the Put in progress reads it right after DuringPut.
    void Abort() override { FS.Aborted = true; }

private:
    TServerState& FS;
    bool FConnected = false;
};

// Starts each test with a previous qor.bak, three dated copies and two names of nearly the same
// shape, and points the commands in network mode at a memory store on this fixture's Server.
class RemoteHistory : public TScratch {
protected:
    void SetUp() override {
        TScratch::SetUp();
        Display.Network = true;
        Server.Files["qor.bak"] = "the previous backup";
        Server.Files["qor-20200101-000000.bak"] = "oldest";
        Server.Files["qor-20200102-000000.bak"] = "older";
        Server.Files["qor-20200103-000000.bak"] = "old";
        // These two names must survive every pruning, as they are not of the dated shape.
        Server.Files["qor-notes.bak"] = "not a dated copy";
        Server.Files["qor-20200101-000000.bak.txt"] = "not one either";
        Commands = std::make_unique<TFavoritesCommands>(Display);
        PointAtScratch(*Commands);
        Commands->Url = "sftp://me@127.0.0.1/bak/";
        // Captures this, so each store the commands create works on the fixture's Server.
        Commands->StoreFactory = [this] { return std::make_unique<TMemoryStore>(Server); };
    }
    // Names IsServerBackupName accepts, in map order: ascending by name, which for this shape is
    // oldest first.
    std::vector<std::string> Dated() const {
        std::vector<std::string> names;
        for (const auto& [name, data] : Server.Files)
            if (IsServerBackupName(name)) names.push_back(name);
        return names;
    }
    // True if any recorded call begins with Prefix.
    bool Called(const std::string& Prefix) const {
        return std::any_of(Server.Calls.begin(), Server.Calls.end(),
                           [&](const std::string& c) { return c.rfind(Prefix, 0) == 0; });
    }
    TTestDisplay Display;
    TServerState Server;
    std::unique_ptr<TFavoritesCommands> Commands;
};

TEST(ServerBackupNames, OnlyTheExactShape) {
    EXPECT_EQ(ServerBackupName(0), "qor-19700101-000000.bak");
    EXPECT_EQ(ServerBackupName(1765584000 + 3723), "qor-20251213-010203.bak");
    EXPECT_TRUE(IsServerBackupName("qor-20251213-010203.bak"));
    // Each bad name breaks the shape in one way: a short date field, a suffix, a leading path, a
    // letter in the time, upper case, another separator, an unrelated path, or nothing at all.
    for (const char* bad : {"qor.bak", "qor-2025121-010203.bak", "qor-20251213-010203.bak.part",
                            "../qor-20251213-010203.bak", "qor-20251213-0102x3.bak", "QOR-20251213-010203.bak",
                            "qor-20251213-010203.BAK", "qor-20251213_010203.bak", "/etc/passwd", ""})
        EXPECT_FALSE(IsServerBackupName(bad)) << bad;
}

// Four dated copies exist after the upload (three old plus the new one) and two are kept, so 0101
// and 0102 must be deleted, leaving 0103 and the new copy.
TEST_F(RemoteHistory, KeepsTheNewestNAfterTheNewBackupIsVerified) {
    Commands->KeepBackups = 2;
    ASSERT_EQ(Commands->Backup(), crDone);
    const std::string archive = ReadAll(Commands->ArchiveName);
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(Server.Files["qor.bak"], archive);
    const std::vector<std::string> dated = Dated();
    ASSERT_EQ(dated.size(), 2u);
    EXPECT_EQ(dated[0], "qor-20200103-000000.bak");
    // dated[1] is the new copy because its name sorts after the older ones.
    EXPECT_EQ(Server.Files[dated[1]], archive);  // the new one, whole
    // Names of another shape are never pruned; no working file is left.
    EXPECT_EQ(Server.Files.count("qor-notes.bak"), 1u);
    EXPECT_EQ(Server.Files.count("qor-20200101-000000.bak.txt"), 1u);
    for (const auto& [name, data] : Server.Files) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    // Pruning came after qor.bak and the dated copy were in place.
    const auto at = [&](const std::string& c) {
        return std::find(Server.Calls.begin(), Server.Calls.end(), c) - Server.Calls.begin();
    };
    // Pruning must follow both renames, so a failed upload can never cost the old copies.
    EXPECT_LT(at("Rename qor.bak.part qor.bak"), at("Delete qor-20200101-000000.bak"));
    EXPECT_LT(at("Rename " + dated[1] + ".part " + dated[1]), at("Delete qor-20200101-000000.bak"));
    EXPECT_EQ(Display.Statuses.back(), "backup complete!");
}

// With server-side copy the dated copy comes from qor.bak by Copy, so the archive crosses the
// network exactly once.
TEST_F(RemoteHistory, AServerThatCopiesGetsTheBackupOnce) {
    Server.CanCopy = true;
    Commands->KeepBackups = 3;
    ASSERT_EQ(Commands->Backup(), crDone);
    EXPECT_EQ(std::count_if(Server.Calls.begin(), Server.Calls.end(),
                            [](const std::string& c) { return c.rfind("Put ", 0) == 0; }),
              1);
    EXPECT_TRUE(Called("Copy qor.bak qor-"));
    const std::vector<std::string> dated = Dated();
    ASSERT_EQ(dated.size(), 3u);
    // dated.back() is the newest name, the copy just made.
    EXPECT_EQ(Server.Files[dated.back()], Server.Files["qor.bak"]);
}

TEST_F(RemoteHistory, WithoutKeepNothingDatedIsWrittenOrRemoved) {
    ASSERT_EQ(Commands->Backup(), crDone);
    EXPECT_EQ(Dated().size(), 3u);
    EXPECT_FALSE(Called("Delete"));
    // With no keep count the whole exchange is the upload to the .part name and its rename: no
    // Copy, dated Put or Delete.
    EXPECT_EQ(Server.Calls, (std::vector<std::string>{"Put qor.bak.part", "Rename qor.bak.part qor.bak"}));
}

// Each way the upload of the new backup can fail leaves the previous one
// and every dated copy as they were, and the command says it failed.
TEST_F(RemoteHistory, AFailedUploadLeavesTheServerAsItWas) {
    // Break adds one fault to the state; Says is text that must appear in the thrown message.
    struct Case {
        const char* Name;
        std::function<void(TServerState&)> Break;
        const char* Says;
    };
    const Case cases[] = {
        {"cut upload", [](TServerState& s) { s.FailPut.insert("qor.bak.part"); }, "connection cut"},
        {"short upload", [](TServerState& s) { s.ShortPut.insert("qor.bak.part"); }, "was kept"},
        {"rename refused", [](TServerState& s) { s.FailRename.insert("qor.bak"); }, "rename refused"},
        {"no room", [](TServerState& s) { s.NoSpace.insert("qor.bak.part"); }, "no room"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The state is copied here and put back after the case, so one case's fault and files do
        // not reach the next.
        TServerState before = Server;
        c.Break(Server);
        Commands->KeepBackups = 2;
        try {
            Commands->Backup();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message.find(c.Says), std::string::npos) << e.Message;
        }
        EXPECT_EQ(Server.Files["qor.bak"], "the previous backup");
        EXPECT_EQ(Dated(), (std::vector<std::string>{"qor-20200101-000000.bak", "qor-20200102-000000.bak",
                                                     "qor-20200103-000000.bak"}));
        EXPECT_FALSE(Called("Delete qor-"));
        EXPECT_EQ(Display.Count("backup complete!"), 0);
        Server = before;
        // Cleared so the next case's Count of "backup complete!" sees only its own statuses.
        Display.Statuses.clear();
    }
}

TEST_F(RemoteHistory, ADatedCopyThatFailsIsReportedAndPrunesNothing) {
    Commands->KeepBackups = 1;
    // The dated name comes from the clock during Backup, so the current second and the next are
    // both faulted in case the run crosses a second boundary.
    Server.ShortPut.insert(ServerBackupName(std::time(nullptr)) + ".part");
    Server.ShortPut.insert(ServerBackupName(std::time(nullptr) + 1) + ".part");
    EXPECT_EQ(Commands->Backup(), crPartial);
    EXPECT_EQ(Server.Files["qor.bak"], ReadAll(Commands->ArchiveName));
    // Keep 1 would otherwise delete all three older copies; three remaining shows pruning was
    // skipped.
    EXPECT_EQ(Dated().size(), 3u);  // nothing pruned for a copy that is not whole
    ASSERT_FALSE(Commands->Problems().empty());
    EXPECT_NE(Commands->Problems().back().Message.find("not kept"), std::string::npos);
    ASSERT_FALSE(Display.Messages.empty());
    EXPECT_NE(Display.Messages.back().find("The backup is on the server as qor.bak, but:"), std::string::npos);
}

// Keep 1 means 0101, 0102 and 0103 go; only 0102's delete fails, so two dated names remain: 0102
// and the new copy.
TEST_F(RemoteHistory, APruningFailureIsReportedNotFatal) {
    Commands->KeepBackups = 1;
    Server.FailDelete.insert("qor-20200102-000000.bak");
    EXPECT_EQ(Commands->Backup(), crPartial);
    EXPECT_EQ(Server.Files["qor.bak"], ReadAll(Commands->ArchiveName));
    // The others went; the one that could not go is named.
    EXPECT_EQ(Dated().size(), 2u);
    EXPECT_EQ(Server.Files.count("qor-20200102-000000.bak"), 1u);
    ASSERT_EQ(Commands->Problems().size(), 1u);
    EXPECT_EQ(Commands->Problems()[0].FileName, "qor-20200102-000000.bak");
    EXPECT_NE(Commands->Problems()[0].Message.find("permission denied"), std::string::npos);

    // The second run cannot list the folder, so pruning cannot even start; that too is partial,
    // not fatal.
    Server.FailList = true;
    Commands->KeepBackups = 5;
    EXPECT_EQ(Commands->Backup(), crPartial);
    EXPECT_NE(Commands->Problems().back().Message.find("could not be listed"), std::string::npos);
}

// After the backup 0103 holds a real archive and qor.bak junk, so a successful restore proves the
// chosen copy was fetched.
TEST_F(RemoteHistory, ListsAndRestoresAChosenBackup) {
    ASSERT_EQ(Commands->Backup(), crDone);
    Server.Files["qor-20200103-000000.bak"] = Server.Files["qor.bak"];
    Server.Files["qor.bak"] = "not an archive";
    std::vector<TRemoteFile> list;
    ASSERT_EQ(Commands->ListServerBackups(list), crDone);
    std::vector<std::string> names;
    for (const TRemoteFile& f : list) names.push_back(f.Name);
    // qor.bak comes first and then the dated copies newest first; the two other-shaped names are
    // left out.
    EXPECT_EQ(names, (std::vector<std::string>{"qor.bak", "qor-20200103-000000.bak", "qor-20200102-000000.bak",
                                               "qor-20200101-000000.bak"}));

    // Sub is removed so the restore must recreate d.url inside it.
    fs::remove_all(Favorites / "Sub");
    Commands->RestoreFrom = "qor-20200103-000000.bak";
    EXPECT_EQ(Commands->Restore(), crDone);
    EXPECT_TRUE(fs::exists(Favorites / "Sub" / "d.url"));
    EXPECT_TRUE(Called("Get qor-20200103-000000.bak"));
}

TEST_F(RemoteHistory, RestoreFromNamesOnlyADatedBackup) {
    // Each name is a path or working name rather than a bare dated name.
    for (const char* bad : {"../../etc/passwd", "qor.bak.part", "qor-20200103-000000.bak/../x", "sub/qor-20200103-000000.bak"}) {
        SCOPED_TRACE(bad);
        Commands->RestoreFrom = bad;
        EXPECT_THROW(Commands->Restore(), Exception);
        EXPECT_EQ(Server.Connects, 0);  // refused before any login
    }
}

// First the default qor.bak is missing; then a dated name the server never had, named in the
// status. Neither run leaves the archive file behind.
TEST_F(RemoteHistory, AMissingBackupIsSaidSo) {
    Server.Files.erase("qor.bak");
    EXPECT_EQ(Commands->Restore(), crFailed);
    EXPECT_EQ(Display.Statuses.back(), kNoBackupOnServer);
    EXPECT_EQ(Commands->ServerReply(), "No such file");
    Commands->RestoreFrom = "qor-20991231-235959.bak";
    EXPECT_EQ(Commands->Restore(), crFailed);
    EXPECT_EQ(Display.Statuses.back(), "There is no backup qor-20991231-235959.bak on the server");
    EXPECT_FALSE(fs::exists(Commands->ArchiveName));
}

// Connect throws before any transfer, so Calls stays empty and qor.bak untouched.
TEST_F(RemoteHistory, AChangedHostKeySendsNothing) {
    Server.IdentityChanged = true;
    EXPECT_EQ(Commands->Backup(), crFailed);
    EXPECT_TRUE(Commands->LoginPinMismatch());
    EXPECT_EQ(Commands->LoginFingerprint(), "SHA256:new");
    EXPECT_NE(Commands->LoginError().find("host key has changed"), std::string::npos);
    EXPECT_TRUE(Server.Calls.empty());
    EXPECT_EQ(Server.Files["qor.bak"], "the previous backup");
}

// DuringPut cancels from inside the upload; the commands must call Abort, return crCancelled and
// neither rename nor delete anything.
TEST_F(RemoteHistory, CancelMidTransferAbortsTheStoreAndKeepsTheOldBackup) {
    Commands->KeepBackups = 2;
    Server.DuringPut = [this] { Commands->Cancel(); };
    EXPECT_EQ(Commands->Backup(), crCancelled);
    EXPECT_TRUE(Server.Aborted);
    EXPECT_EQ(Server.Files["qor.bak"], "the previous backup");
    EXPECT_FALSE(Called("Rename"));
    EXPECT_FALSE(Called("Delete"));
}

// RunLockFile turns a lock key into a file path; a held flock on a's file must make Backup give up
// before connecting.
TEST_F(RemoteHistory, TheLockKeyIsTheUrlWithoutSecrets) {
    // Two targets on one host are two locks; the same URL is one.
    const std::string a = RunLockFile(Tmp.string() + "/", "server:sftp://me@127.0.0.1/bak/");
    const std::string b = RunLockFile(Tmp.string() + "/", "server:sftp://me@127.0.0.1/other/");
    EXPECT_NE(a, b);
    // A one-second wait keeps the refused attempt short.
    Commands->LockWaitSeconds = 1;
    const int fd = ::open(a.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_THROW(Commands->Backup(), Exception);
    EXPECT_EQ(Server.Connects, 0);
    ::close(fd);
}

}  // namespace
