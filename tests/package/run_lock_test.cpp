// Two runs at once (the window and a scheduled job, two terminals): each
// has working files of its own, and a run on the same Favorites folder or
// the same server copy waits for the other, saying so, or gives up without
// touching anything.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "commands_display.h"
#include "platform/Classes.h"

using namespace corvaline;
using namespace commandstest;

namespace {

class RunLock : public TScratch {};

// Holds a lock file as another run would.
class THeldLock {
public:
    explicit THeldLock(const std::string& File) : FFd(::open(File.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_GE(FFd, 0) << File;
        EXPECT_EQ(::flock(FFd, LOCK_EX | LOCK_NB), 0) << File;
    }
    ~THeldLock() { ::close(FFd); }

private:
    int FFd;
};

}  // namespace

TEST_F(RunLock, EveryRunHasAWorkingArchiveOfItsOwn) {
    TTestDisplay d1, d2;
    std::string first, second;
    {
        TFavoritesCommands a(d1), b(d2);
        PointAtScratch(a);
        PointAtScratch(b);
        first = a.TempArchiveName();
        second = b.TempArchiveName();
        EXPECT_NE(first, second);
        EXPECT_EQ(fs::path(first).filename(), "tmp.zip");
        EXPECT_EQ(fs::path(first).parent_path().parent_path(), fs::path(PrivateTempFolder(Tmp.string() + "/")).parent_path());
        EXPECT_EQ(a.TempArchiveName(), first);  // the same for the object's life
        struct stat st {};
        ASSERT_EQ(::stat(fs::path(first).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Gone with their objects.
    EXPECT_FALSE(fs::exists(fs::path(first).parent_path()));
    EXPECT_FALSE(fs::exists(fs::path(second).parent_path()));
}

TEST_F(RunLock, WorkingFoldersOfDeadRunsAreRemoved) {
    // A run killed outright: its process is gone, its folder stayed.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const fs::path stale = fs::path(PrivateTempFolder(Tmp.string() + "/")) / ("run-" + std::to_string(dead) + "-abcdef");
    fs::create_directories(stale);
    std::ofstream(stale / "tmp.zip") << "old favorites";
    TTestDisplay d;
    TFavoritesCommands c(d);
    PointAtScratch(c);
    c.TempArchiveName();
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(RunLock, ABackupWaitsForTheRunOnTheSameFavoritesAndGivesUpClearly) {
    char real[PATH_MAX];
    ASSERT_NE(::realpath(Favorites.c_str(), real), nullptr);
    const std::string archive = (Root / "out.zip").string();
    TTestDisplay d;
    d.Archive = archive;
    TFavoritesCommands c(d);
    PointAtScratch(c);
    c.LockWaitSeconds = 1;
    {
        THeldLock other(RunLockFile(c.TempDir, std::string("favorites:") + real));
        try {
            c.Backup();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message.find("Another Corvaline backup or restore is using"), std::string::npos) << e.Message;
        }
        EXPECT_EQ(d.Count("Waiting for another Corvaline backup or restore using the Favorites folder " +
                          Favorites.string() + "..."),
                  1);
        EXPECT_FALSE(fs::exists(archive));
        // A restore of the same folder waits just the same.
        d.Archive = archive;
        EXPECT_THROW(c.Restore(), Exception);
    }
    // Once the other run is over, the backup runs.
    d.Statuses.clear();
    EXPECT_EQ(c.Backup(), crDone);
    EXPECT_TRUE(fs::exists(archive));
}

TEST_F(RunLock, RunsOnTheSameServerCopyWaitForEachOther) {
    TTestDisplay d;
    d.Network = true;
    TFavoritesCommands c(d);
    PointAtScratch(c);
    c.NetAccount = "alice-0123456789XYZ";
    c.Host = "127.0.0.1";
    c.Port = 1;  // never reached: the lock comes first
    c.LockWaitSeconds = 1;
    THeldLock other(RunLockFile(c.TempDir, "server:127.0.0.1:1/alice@127.0.0.1"));
    EXPECT_THROW(c.Backup(), Exception);
    ASSERT_FALSE(d.Statuses.empty());
    EXPECT_EQ(d.Statuses.back(), "Waiting for another Corvaline backup or restore using the backup on 127.0.0.1...");
}

// Item 5 and 8 of the same seam: what the backup says, and who may read it.
TEST_F(RunLock, ABackupSaysItIsCompleteOnceAtItsEnd) {
    TTestDisplay d;
    d.Archive = (Root / "out.zip").string();
    TFavoritesCommands c(d);
    PointAtScratch(c);
    ASSERT_EQ(c.Backup(), crDone);
    EXPECT_EQ(c.Count(), 5);
    EXPECT_EQ(d.Count("Backup Complete!"), 1);
    EXPECT_EQ(d.Statuses.back(), "Backup Complete!");
}

TEST_F(RunLock, ABackupKeepsThePrivacyOfTheArchiveItReplaces) {
    TTestDisplay d;
    const fs::path archive = Root / "out.zip";
    d.Archive = archive.string();
    TFavoritesCommands c(d);
    PointAtScratch(c);
    const mode_t mask = ::umask(022);
    // A new archive holds favorites: the user's alone.
    ASSERT_EQ(c.Backup(), crDone);
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One the user set otherwise keeps that mode, private or not.
    for (const mode_t mode : {0640u, 0600u, 0644u}) {
        ::chmod(archive.c_str(), mode);
        ASSERT_EQ(c.Backup(), crDone);
        ASSERT_EQ(::stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode);
    }
    ::umask(mask);
}
