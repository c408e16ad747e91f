// A display for TFavoritesCommands in the tests of this folder: the status
// lines in order, the file dialogs answered by a fixed path, messages and
// questions recorded; and a scratch folder with a few favorites.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/Commands.h"

namespace commandstest {

namespace fs = std::filesystem;

class TTestDisplay : public corvaline::ICommandDisplay, public corvaline::IUserDialogs {
public:
    bool Network = false;
    bool Password = false;
    std::string PasswordValue;
    std::string Archive;  // what the file dialogs answer
    std::vector<std::string> Statuses, Messages;

    bool UseNetwork() override { return Network; }
    bool UsePassword() override { return Password; }
    std::string PasswordText() override { return PasswordValue; }
    void ShowStatus(const std::string& Text) override { Statuses.push_back(Text); }
    void ShowGauge(bool) override {}
    void SetGaugeRange(int32_t) override {}
    void SetGaugeProgress(int32_t) override {}
    void EnableCommands() override {}
    corvaline::IUserDialogs& Dialogs() override { return *this; }
    bool Execute(corvaline::TFileDialog& Dialog) override {
        Dialog.FileName = Archive;
        return !Archive.empty();
    }
    void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
    bool Confirm(const std::string& Text) override {
        Messages.push_back(Text);
        return false;
    }
    int Count(const std::string& Status) const {
        int n = 0;
        for (const std::string& s : Statuses) n += s == Status;
        return n;
    }
};

// A scratch folder with Favorites/ (five shortcuts) and tmp/.
class TScratch : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "cmdtest-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        Root = t;
        Favorites = Root / "Favorites";
        Tmp = Root / "tmp";
        fs::create_directories(Favorites / "Sub");
        fs::create_directories(Tmp);
        for (const char* name : {"a.url", "b.url", "c.url", "Sub/d.url", "Sub/e.url"})
            std::ofstream(Favorites / name, std::ios::binary)
                << "[InternetShortcut]\r\nURL=https://example.org/" << name << "\r\n";
        // The private folder comes from TempDir, not from the session's.
        if (const char* r = std::getenv("XDG_RUNTIME_DIR")) SavedRuntime = r, HadRuntime = true;
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        if (HadRuntime) ::setenv("XDG_RUNTIME_DIR", SavedRuntime.c_str(), 1);
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // Points the commands at the scratch Favorites and temporary folders.
    void PointAtScratch(corvaline::TFavoritesCommands& c) const {
        c.FavoritesPath = Favorites.string();
        c.TempDir = Tmp.string() + "/";
    }
    // ...and at a test server on 127.0.0.1:Port, in passive mode.
    void PointAtLocalServer(corvaline::TFavoritesCommands& c, int Port) const {
        PointAtScratch(c);
        c.NetAccount = "alice-0123456789XYZ";
        c.Host = "127.0.0.1";
        c.Port = Port;
        c.Mode = corvaline::dmPassive;
    }

    fs::path Root, Favorites, Tmp;
    std::string SavedRuntime;
    bool HadRuntime = false;
};

}  // namespace commandstest
