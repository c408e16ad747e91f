// The password helpers every corvaline-cli command shares: taking the
// password options out of a command line, and hiding passwords in
// messages. (The helpers are part of the command-line program, so their
// source is compiled in here.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/cli_secret.cpp"

using namespace corvaline::cli;

namespace {

struct TArgv {
    std::vector<std::string> Strings;
    std::vector<char*> Pointers;
    explicit TArgv(std::vector<std::string> s) : Strings(std::move(s)) {
        for (auto& a : Strings) Pointers.push_back(a.data());
        Pointers.push_back(nullptr);
    }
    std::vector<std::string> Left(int argc) const {
        std::vector<std::string> left;
        for (int i = 0; i < argc; ++i) left.push_back(Pointers[static_cast<size_t>(i)]);
        return left;
    }
};

}  // namespace

TEST(CliSecret, TakePasswordArgsTakesTheOptionsOutAndFallsBackToTheEnvironment) {
    const std::string file = std::filesystem::temp_directory_path() / "corvaline-secret-test.txt";
    std::ofstream(file) << "from file\r\nnot this\n";
    struct Case {
        std::vector<std::string> Args;
        const char* Env;
        bool Have;
        std::string Password;
        std::vector<std::string> Left;
    } cases[] = {
        {{"zip", "-P", "a\nb", "x.zip", "dir"}, nullptr, true, "a\nb", {"zip", "x.zip", "dir"}},
        {{"zip", "--password-file", file, "x.zip"}, "env", true, "from file", {"zip", "x.zip"}},
        {{"zip", "--password-file=" + file, "x.zip"}, nullptr, true, "from file", {"zip", "x.zip"}},
        {{"unzip", "x.zip"}, "from env", true, "from env", {"unzip", "x.zip"}},
        {{"unzip", "x.zip"}, nullptr, false, "", {"unzip", "x.zip"}},
        {{"unzip", "--", "-P", "y"}, nullptr, false, "", {"unzip", "--", "-P", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args[1]);
        if (c.Env)
            ::setenv(kPasswordVariable, c.Env, 1);
        else
            ::unsetenv(kPasswordVariable);
        TArgv argv(c.Args);
        int argc = static_cast<int>(c.Args.size());
        std::string password;
        bool have = false;
        ASSERT_TRUE(TakePasswordArgs("zip", argc, argv.Pointers.data(), password, have));
        EXPECT_EQ(have, c.Have);
        EXPECT_EQ(password, c.Password);
        EXPECT_EQ(argv.Left(argc), c.Left);
        EXPECT_EQ(argv.Pointers[static_cast<size_t>(argc)], nullptr);
    }
    ::unsetenv(kPasswordVariable);
    for (std::vector<std::string> bad : {std::vector<std::string>{"zip", "-P"},
                                         {"zip", "--password-file", file + ".missing", "x"}}) {
        TArgv argv(bad);
        int argc = static_cast<int>(bad.size());
        std::string password;
        bool have = false;
        EXPECT_FALSE(TakePasswordArgs("zip", argc, argv.Pointers.data(), password, have)) << bad[1];
    }
    std::filesystem::remove(file);
}

TEST(CliSecret, HidePasswordsInMessages) {
    struct Case {
        const char* In;
        const char* Out;
    } cases[] = {
        {"bad port in ftp://alice:pa%zzss@host:99999/f", "bad port in ftp://alice:***@host:99999/f"},
        {"ftp://alice@host/f and ftp://bob:x@h/", "ftp://alice@host/f and ftp://bob:***@h/"},
        {"no URL here: a:b@c", "no URL here: a:b@c"},
        {"ftp://host:21/f", "ftp://host:21/f"},
    };
    for (const Case& c : cases) EXPECT_EQ(HidePasswords(c.In), c.Out) << c.In;
}
