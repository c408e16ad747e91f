// A window with a Favorites folder to back up: a tree of shortcuts, links
// and other files, helpers to read it back and to look at archives with
// other tools.
#pragma once

#include <sys/wait.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gui/GuiFixture.h"

namespace corvaline::test {

// Relative path -> bytes.
using TFileMap = std::map<std::string, std::string>;

class CommandsTest : public GuiTest {
protected:
    fs::path Favorites() const { return Root / "home" / "Favorites"; }

    // The shortcuts and links a backup must take, and files it must leave.
    void MakeFavorites() {
        Links = {
            {"Google.url", "[InternetShortcut]\r\nURL=https://www.google.example/\r\n"},
            {"Links/Debian.url", "[InternetShortcut]\r\nURL=https://www.debian.example/\r\n"},
            {"Links/Deep/Tool.lnk", std::string("L\0\0\0\x01\x14\x02\0binary\xff\xfe", 16)},
            {"News/Paper.URL", "[InternetShortcut]\r\nURL=https://paper.example/\r\n"},
            {"Caf\xc3\xa9 d\xc3\xa9j\xc3\xa0.url", "[InternetShortcut]\r\nURL=https://cafe.example/\r\n"},
            {"Big.url", std::string(300000, 'x')},
        };
        for (const auto& [name, data] : Links) WriteFile(Favorites() / name, data);
        WriteFile(Favorites() / "readme.txt", "not a favorite");
        WriteFile(Favorites() / "Links/picture.png", "\x89PNG");
        WriteFile(Favorites() / "desktop.ini", "[.ShellClassInfo]");
        fs::create_directories(Favorites() / "Empty");
    }

    // Every file below the Favorites folder.
    TFileMap ReadFavorites() const {
        TFileMap files;
        for (const auto& e : fs::recursive_directory_iterator(Favorites()))
            if (e.is_regular_file())
                files[fs::relative(e.path(), Favorites()).string()] = ReadFile(e.path());
        return files;
    }

    void EmptyFavorites() {
        fs::remove_all(Favorites());
        fs::create_directories(Favorites());
    }

    // Runs a command line; returns its exit status and its output.
    static int Shell(const std::string& command, std::string* output = nullptr) {
        FILE* p = ::popen((command + " 2>&1").c_str(), "r");
        if (!p) return -1;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = ::pclose(p);
        if (output) *output = out;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

    // The entry names of an archive, sorted, and whether all are encrypted
    // (as Python's zipfile reads them).
    static std::vector<std::string> EntryNames(const fs::path& archive, bool* allEncrypted = nullptr) {
        std::string out;
        Shell("/usr/bin/python3 -c \"import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "print(int(all(i.flag_bits & 1 for i in z.infolist())))\n"
              "for n in sorted(z.namelist()): print(n)\" " + Quote(archive),
              &out);
        std::vector<std::string> names;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            names.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        if (names.empty()) return names;
        if (allEncrypted) *allEncrypted = names.front() == "1";
        names.erase(names.begin());
        return names;
    }

    std::vector<std::string> LinkNames() const {
        std::vector<std::string> names;
        for (const auto& [name, data] : Links) names.push_back(name);
        return names;  // already sorted (std::map)
    }

    // The status texts a local command shows for n entries: a step per
    // entry, and the one final status once the command is done.
    static std::vector<std::string> LocalSequence(bool backup, size_t n) {
        std::vector<std::string> s{backup ? "Start Backup..." : "Start Restore..."};
        for (size_t i = 0; i < n; ++i) s.push_back(backup ? "Backup..." : "Restore...");
        s.push_back(backup ? "Backup Complete!" : "Restore Complete!");
        return s;
    }

    // Opens the window and records every status text.
    TMainForm& OpenWatched() {
        TMainForm& f = Open();
        f.OnStatusChange = [this](const std::string& s) { Seen.push_back(s); };
        return f;
    }

    void SetPassword(TMainForm& f, bool use, const std::string& text) {
        f.CheckBox2->setChecked(use);
        f.MaskEdit1->setText(QString::fromStdString(text));
    }

    TFileMap Links;
    std::vector<std::string> Seen;
};

}  // namespace corvaline::test
