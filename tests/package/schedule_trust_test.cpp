// Scheduled backups that cannot be fooled: the password file is checked
// without following links (and without hanging on a FIFO) when scheduling
// and again by every scheduled run; the program's path in ExecStart= is
// written by systemd's own rules, whatever characters it holds, and
// systemd accepts the units.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "jobs/Schedule.h"
#include "support/shell_util.h"

namespace fs = std::filesystem;
using namespace corvaline;
using namespace shelltest;

namespace {

class ScheduleTrust : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "schedtrust-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Dir = t;
        PasswordFile = Dir / "pw";
        std::ofstream(PasswordFile) << "s3cret\n";
        fs::permissions(PasswordFile, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(Dir / "home/Favorites");
        std::ofstream(Dir / "home/Favorites/a.url") << "[InternetShortcut]\r\nURL=http://a.example/\r\n";
    }
    void TearDown() override { fs::remove_all(Dir); }

    // A scheduled run, as the service starts it.
    RunResult ScheduledRun(const fs::path& passwordFile) {
        return Sh("timeout 20 env CORVALINE_SCHEDULED=1 HOME=" + Quote((Dir / "home").string()) + " " + Quote(kCli) +
                  " backup --password-file " + Quote(passwordFile.string()) + " -- " +
                  Quote((Dir / "out.zip").string()));
    }

    fs::path Dir, PasswordFile;
};

}  // namespace

TEST_F(ScheduleTrust, ALinkToAPasswordFileIsRefused) {
    const fs::path link = Dir / "link";
    fs::create_symlink(PasswordFile, link);
    std::string error;
    EXPECT_TRUE(CheckPasswordFile(PasswordFile.string(), error)) << error;
    EXPECT_FALSE(CheckPasswordFile(link.string(), error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

TEST_F(ScheduleTrust, AFifoIsRefusedAtOnce) {
    const fs::path fifo = Dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    // No writer ever opens it: a check that waited for one would hang here.
    EXPECT_FALSE(CheckPasswordFile(fifo.string(), error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST_F(ScheduleTrust, GroupOrOtherBitsAreRefused) {
    fs::permissions(PasswordFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::string error, password;
    EXPECT_FALSE(CheckPasswordFile(PasswordFile.string(), error));
    EXPECT_FALSE(ReadPasswordFileChecked(PasswordFile.string(), password, error));
    EXPECT_TRUE(password.empty());
}

TEST_F(ScheduleTrust, TheServiceMarksItsRunsScheduled) {
    TScheduleJob job;
    job.Frequency = sfDaily;
    job.Program = "/usr/bin/corvaline-cli";
    job.Archive = "/tmp/f.zip";
    EXPECT_NE(ServiceUnitText(job).find(std::string("\nEnvironment=") + kScheduledVariable + "=1\n"), std::string::npos);
}

TEST_F(ScheduleTrust, AScheduledRunChecksItsPasswordFileAgain) {
    if (!fs::exists(kCli)) GTEST_SKIP() << "corvaline-cli is not built";
    // Scheduled with a safe file; later someone puts a link in its place.
    const fs::path elsewhere = Dir / "theirs";
    std::ofstream(elsewhere) << "their-password\n";
    fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = Dir / "pw-link";
    fs::create_symlink(elsewhere, link);
    RunResult r = ScheduledRun(link);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_NE(r.Output.find("symbolic link"), std::string::npos) << r.Output;
    EXPECT_FALSE(fs::exists(Dir / "out.zip"));
    // A FIFO does not hang the run.
    const fs::path fifo = Dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = ScheduledRun(fifo);
    EXPECT_EQ(r.Status, 2) << r.Output;
    EXPECT_NE(r.Output.find("not a regular file"), std::string::npos) << r.Output;
    // The safe file itself works.
    r = ScheduledRun(PasswordFile);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Sh(Quote(kCli) + " test -P s3cret " + Quote((Dir / "out.zip").string())).Status, 0);
}

TEST_F(ScheduleTrust, ProgramPathsWithDollarsAndQuotesMakeUnitsSystemdAccepts) {
    for (const std::string folder : {"a$b", "Bob's tools", "x$HOME y", "100% \"q\" \\"}) {
        SCOPED_TRACE(folder);
        const fs::path bin = Dir / folder;
        fs::create_directories(bin);
        const fs::path program = bin / "corvaline-cli";
        fs::copy_file("/bin/true", program);
        TScheduleJob job;
        job.Frequency = sfDaily;
        job.Program = program.string();
        job.Archive = (Dir / "out $HOME.zip").string();
        const fs::path units = Dir / ("units-" + std::to_string(std::hash<std::string>{}(folder)));
        std::string error;
        ASSERT_TRUE(WriteScheduleUnits(job, error, units.string())) << error;
        // The command reads back as it was meant.
        TScheduleFrequency f;
        std::vector<std::string> command;
        ASSERT_TRUE(ReadScheduleUnits(f, command, error, units.string())) << error;
        EXPECT_EQ(command, ScheduleCommand(job));
        if (HaveTool("systemd-analyze")) {
            const RunResult v = Sh("systemd-analyze verify --man=no " + Quote((units / kScheduleService).string()));
            EXPECT_EQ(v.Status, 0) << v.Output;
            EXPECT_EQ(v.Output.find("special characters"), std::string::npos) << v.Output;
            EXPECT_EQ(v.Output.find("not executable"), std::string::npos) << v.Output;
        }
        fs::remove(program);
    }
}
