// Where the commands of corvaline-cli get passwords from, in one place.
//
// A password on the command line (-P, ftp://user:password@) can be read by
// every account on the machine in /proc/PID/cmdline. So besides -P (kept
// for scripts that accept that) a password can come from a file, from the
// environment, or be typed at a prompt that does not echo it.
#pragma once

#include <string>

namespace corvaline::cli {

// The environment variable that holds the archive password.
inline constexpr const char* kPasswordVariable = "CORVALINE_PASSWORD";
// The environment variable that holds the FTP password of put and get.
inline constexpr const char* kFtpPasswordVariable = "CORVALINE_FTP_PASSWORD";

// The password options of one command line.
struct TPasswordOptions {
    bool Given = false;  // -P PASSWORD
    std::string Value;
    std::string File;    // --password-file FILE
};

// Takes "-P PASSWORD", "--password-file FILE" or "--password-file=FILE" at
// argv[i], moving i past its value. Returns 1 when it took one, 0 when
// argv[i] is no password option, -1 when the value is missing (after a
// message naming `command`).
int TakePasswordOption(const char* command, int argc, char** argv, int& i, TPasswordOptions& o);

// The password of a command, from the first source that has one: -P as
// given (line breaks and all), the first line of --password-file (without
// its line break), the variable `variable`, and, when `prompt` and
// standard input is a terminal, one typed without echo (twice when
// `confirm`). `have` tells whether a source gave one. False (after a
// message) when the file cannot be read, or the two typed passwords
// differ.
bool ResolvePassword(const char* command, const TPasswordOptions& o, bool prompt, bool confirm,
                     bool& have, std::string& password,
                     const char* variable = kPasswordVariable);

// Reads a password typed on the terminal (/dev/tty) without echo, after
// `prompt`. False when there is no terminal or nothing could be read.
bool PromptPassword(const std::string& prompt, std::string& password);

// The first line of a file, without its line break; false when the file
// cannot be read.
bool ReadFirstLine(const std::string& file, std::string& line);

// For commands that parse -P themselves: takes -P and --password-file out
// of argv (shifting the rest; nothing after "--" is looked at) and sets
// `password` and `have` from them or from $CORVALINE_PASSWORD. False (after
// a message) on a missing value or an unreadable file.
bool TakePasswordArgs(const char* command, int& argc, char** argv, std::string& password,
                      bool& have);

// `text` with the password of any ftp://user:password@ in it replaced by
// "***", for messages.
std::string HidePasswords(const std::string& text);

// `text` as it may reach a terminal: CR LF becomes LF, every other control
// character is shown as ^X (ESC as ^[, DEL as ^?, a lone CR as ^M, a tab
// stays) and a C1 control as \x9b, so that nothing a server or an archive
// says can move the cursor, set the title or write the clipboard.
std::string TerminalText(const std::string& text);

}  // namespace corvaline::cli
