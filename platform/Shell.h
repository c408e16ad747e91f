// Desktop shell services: the Favorites folder, opening a web page, a
// ready-made e-mail, the recycle bin (freedesktop.org Trash) and the
// user's configuration folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvaline {

// $HOME (or the password database's home when $HOME is unset); "" when
// unknown.
std::string GetHomeDir();

// $XDG_CONFIG_HOME (when absolute) or ~/.config, without a trailing
// separator; "" when there is no home.
std::string GetConfigHome();

// $HOME/Favorites without a trailing separator, created (mode 0777 less
// the umask) when missing and `create` is set; "" when there is no home.
std::string GetFavoritesFolder(bool create = true);

// $XDG_CONFIG_HOME (when absolute) or ~/.config, plus "corvaline/", with a
// trailing separator; created with mode 0700 when missing and `create` is
// set. "" when there is no home.
std::string GetUserConfigFolder(bool create = true);

// True when `tool` names an executable file, either as a path or found in
// $PATH.
bool FindInPath(const std::string& tool, std::string* fullPath = nullptr);

enum TLaunchResult : uint8_t {
    lrStarted,  // still running after the grace period, or finished well
    lrMissing,  // the tool is not on the PATH
    lrFailed    // it could not be started, or ended with a non-zero status
};

// Starts `Tool` with `Args` detached (no child of ours is left behind, its
// output is discarded) and watches it for up to `GraceMs` milliseconds:
// a tool that ends within that time reports its exit status; one that is
// still running is taken to have done its job (a browser or mail program
// it started in the foreground). Pending window events are processed
// while waiting.
TLaunchResult LaunchDetached(const std::string& Tool, const std::vector<std::string>& Args,
                             int GraceMs = 1000);

// Opens a document or URL with `tool` (default xdg-open), detached: the
// call returns at once and leaves no child behind. False when the tool is
// missing or cannot be started.
bool ShellOpen(const std::string& target, const std::string& tool = "xdg-open");

// Opens the mail program's compose window through
// `tool --subject <subject> --body <body>` (default xdg-email), detached
// like ShellOpen: the mail program may stay open as long as the user
// likes without holding up the caller. True when the tool was started; a
// missing tool is a failure. Its output is discarded.
bool SendMail(const std::string& subject, const std::string& body,
              const std::string& tool = "xdg-email");

// Moves a file or folder into the user's Trash ($XDG_DATA_HOME/Trash or
// ~/.local/share/Trash: files/ and info/<name>.trashinfo). A file on
// another file system is copied and then removed; a folder on another
// file system is refused. True when the path is gone from its place and in
// the Trash.
bool MoveToTrash(const std::string& path);
// The Trash folder used by MoveToTrash (with a trailing separator).
std::string GetTrashFolder();

}  // namespace corvaline
