// A private home for a window under test: $HOME, the configuration and the
// temporary folder live in a fresh folder, the "executable" sits in its
// bin/, exceptions are captured instead of shown, and dialogs are answered
// from a queue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/Frmmain.h"
#include "jobs/Dialogs.h"
#include "platform/Classes.h"
#include "widgets/QtTestApp.h"

namespace corvaline::test {

namespace fs = std::filesystem;

// Answers file dialogs from a queue ("" = cancel) and questions from
// another (No when it is empty), and records messages and questions.
class TScriptedDialogs : public IUserDialogs {
public:
    std::deque<std::string> Answers;
    std::vector<TFileDialog> Asked;
    std::vector<std::string> Messages;
    std::deque<bool> ConfirmAnswers;
    std::vector<std::string> Questions;

    bool Confirm(const std::string& Text) override {
        Questions.push_back(Text);
        if (ConfirmAnswers.empty()) return false;
        const bool answer = ConfirmAnswers.front();
        ConfirmAnswers.pop_front();
        return answer;
    }

    bool Execute(TFileDialog& Dialog) override {
        Asked.push_back(Dialog);
        if (Answers.empty()) return false;
        std::string answer = Answers.front();
        Answers.pop_front();
        if (answer.empty()) return false;
        Dialog.FileName = answer;
        return true;
    }
    void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
    // A warning is a message too, and is also recorded as one.
    std::vector<std::string> Warnings;
    void ShowWarning(const std::string& Text) override {
        Warnings.push_back(Text);
        Messages.push_back(Text);
    }
    int ScheduleAsked = 0;
    bool ChooseSchedule(TScheduleJob&, bool) override { return ++ScheduleAsked, false; }
};

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/corvaline-gui-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Root = pattern;
        for (const char* d : {"home", "config", "tmp", "bin"}) fs::create_directories(Root / d);
        SaveEnv("HOME", (Root / "home").string());
        SaveEnv("XDG_CONFIG_HOME", (Root / "config").string());
        SaveEnv("TMPDIR", (Root / "tmp").string());
        // The private temporary folder goes below TMPDIR unless a test
        // gives a runtime folder.
        SaveEnv("XDG_RUNTIME_DIR", "");
        unsetenv("XDG_RUNTIME_DIR");
        ExeName = (Root / "bin" / "corvaline").string();
        Application->OnShowException = [this](const Exception& e) {
            Exceptions.push_back(e.Message);
        };
    }

    void TearDown() override {
        Form.reset();
        Application->OnShowException = nullptr;
        Application->OnProcessMessages = nullptr;
        for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
            if (it->second.has_value())
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
        std::error_code ec;
        fs::permissions(Root / "bin", fs::perms::owner_all, ec);
        fs::remove_all(Root, ec);
    }

    // Sets an environment variable for this test only.
    void SaveEnv(const std::string& name, const std::string& value) {
        const char* old = getenv(name.c_str());
        savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }

    TMainForm& Open() {
        Form = std::make_unique<TMainForm>(ExeName);
        auto dialogs = std::make_unique<TScriptedDialogs>();
        Dialogs = dialogs.get();
        Form->SetDialogs(std::move(dialogs));
        return *Form;
    }

    std::string IniFileName() const { return ExeName + ".INI"; }

public:
    static void WriteFile(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string ReadFile(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

protected:
    fs::path Root;
    std::string ExeName;
    std::unique_ptr<TMainForm> Form;
    TScriptedDialogs* Dialogs = nullptr;
    std::vector<std::string> Exceptions;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

}  // namespace corvaline::test
