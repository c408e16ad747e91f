// corvaline-cli run against a backup server as a user would: a home, a
// configuration and a temporary folder of its own (no SSH agent), and a
// Favorites folder with three shortcuts; the steps the server tests share.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/net_support.h"
#include "support/shell_util.h"

namespace nettest {

class CliTargetTest : public ::testing::Test {
protected:
    void MakeHome() {
        fs::create_directories(Home() / ".ssh");
        fs::create_directories(Home() / "config");
        fs::create_directories(Home() / "tmp");
        fs::create_directories(Favorites());
        for (const char* n : {"a.url", "b.url", "c.url"})
            std::ofstream(Favorites() / n) << "[InternetShortcut]\r\nURL=https://example.org/" << n << "\r\n";
    }
    fs::path Home() const { return FDir.Path() / "home"; }
    fs::path Favorites() const { return FDir.Path() / "fav"; }
    shelltest::RunResult RunCli(const std::string& args) {
        using shelltest::Quote;
        const std::string env = "env -u SSH_AUTH_SOCK HOME=" + Quote(Home().string()) +
                                " XDG_CONFIG_HOME=" + Quote((Home() / "config").string()) +
                                " TMPDIR=" + Quote((Home() / "tmp").string()) +
                                " XDG_RUNTIME_DIR= CORVALINE_PASSWORD= ";
        return shelltest::Sh(env + Quote(shelltest::kCli) + " " + args);
    }
    std::string FavoritesArg() const { return " --favorites " + shelltest::Quote(Favorites().string()); }

    // Three network backups keeping two dated copies leave `Folder` (the
    // server's side) with qor.bak and two dated copies, nothing else; their
    // output never shows `Secret` (when given). The dated names, oldest
    // first.
    std::vector<std::string> BackUpThreeTimesKeepingTwo(const fs::path& Folder, const std::string& Secret) {
        for (int i = 0; i < 3; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new name each second
            const shelltest::RunResult r = RunCli("backup --network --keep 2" + FavoritesArg());
            EXPECT_EQ(r.Status, 0) << r.Output;
            if (!Secret.empty()) {
                EXPECT_EQ(r.Output.find(Secret), std::string::npos);
            }
        }
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(Folder)) files.insert(e.path().filename().string());
        std::vector<std::string> dated;
        for (const std::string& f : files)
            if (f.rfind("qor-", 0) == 0) dated.push_back(f);
        EXPECT_EQ(files.count("qor.bak"), 1u);
        EXPECT_EQ(dated.size(), 2u);
        EXPECT_EQ(files.size(), 3u);  // no .part left
        return dated;
    }

    // An archive another program made (Python's zipfile), holding
    // from-peer.url.
    fs::path PeerArchive() {
        const fs::path other = FDir.Path() / "other";
        fs::create_directories(other);
        std::ofstream(other / "from-peer.url") << "[InternetShortcut]\r\nURL=https://peer.example/\r\n";
        const shelltest::RunResult r = shelltest::Sh(
            "cd " + shelltest::Quote(other.string()) + " && " + kPython +
            " -c 'import zipfile; z=zipfile.ZipFile(\"peer.zip\",\"w\",zipfile.ZIP_DEFLATED); "
            "z.write(\"from-peer.url\"); z.close()'");
        EXPECT_EQ(r.Status, 0) << r.Output;
        return other / "peer.zip";
    }

    // The peer's archive, put on the server as qor.bak, is what a restore
    // brings back; the older dated copy `Dated` restores by name.
    void ExpectPeerAndDatedRestore(const std::string& Dated) {
        shelltest::RunResult r = RunCli("restore --network" + FavoritesArg());
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(fs::exists(Favorites() / "from-peer.url"));
        fs::remove(Favorites() / "b.url");
        r = RunCli("restore --network --from " + Dated + FavoritesArg());
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_TRUE(fs::exists(Favorites() / "b.url"));
    }

    TempDir FDir;
};

}  // namespace nettest
