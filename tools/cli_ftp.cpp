// corvaline-cli put / get: one file to or from an FTP, SFTP or WebDAV server.
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/IdFTP.h"
#include "net/IdFileStream.h"
#include "net/RemoteStore.h"
#include "platform/FileSys.h"
#include "platform/Shell.h"
#include "tools/Cli.h"
#include "tools/cli_secret.h"

namespace corvaline::cli {
namespace {

// The defaults give an anonymous login on port 21. HaveUser and HavePassword record whether the
// URL supplied each value, so later code can tell a given value from a default.
struct FtpUrl {
    std::string User = "anonymous";
    std::string Password = "anonymous@";
    bool HaveUser = false;
    bool HavePassword = false;
    std::string Host;
    int Port = 21;
    std::string Remote;
};

// ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE; false with a reason in `error`.
bool ParseUrl(const std::string& url, FtpUrl& u, std::string& error) {
    // The scheme is compared case-insensitively. Every error message passes the URL through
    // HidePasswords so that a password in it is not printed.
    const std::string scheme = "ftp://";
    if (url.size() < scheme.size() || !SameText(url.substr(0, scheme.size()), scheme)) {
        error = "not an ftp:// URL: " + HidePasswords(url);
        return false;
    }
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string remote = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // The last '@' separates the user info from the host, and the first ':' inside it separates
    // user from password. "a:b:c@h" thus gives user "a" and password "b:c".
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        std::string user = userinfo.substr(0, colon);
        std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
        if (!PercentDecode(user, u.User) || !PercentDecode(password, u.Password)) {
            error = "bad percent escape in the user or password of " + HidePasswords(url);
            return false;
        }
        u.HaveUser = true;
        // "u:@h" gives HavePassword true with an empty password. "u@h" gives HavePassword false
        // and clears the "anonymous@" default, so the password is resolved later.
        u.HavePassword = colon != std::string::npos;
        if (!u.HavePassword) u.Password.clear();
    }
    // The last ':' of the authority starts the port; without one the port stays 21.
    size_t colon = authority.rfind(':');
    u.Host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        // The port must be one to five digits in 1..65535. The length check keeps stoi within
        // range, so "0", "65536" and "12a" are all rejected.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "bad port in " + HidePasswords(url);
            return false;
        }
        u.Port = std::stoi(port);
    }
    if (u.Host.empty()) {
        error = "no host in " + HidePasswords(url);
        return false;
    }
    // The path is decoded last. An empty Remote means the URL named no file.
    if (!PercentDecode(remote, u.Remote)) {
        error = "bad percent escape in the path of " + HidePasswords(url);
        return false;
    }
    return true;
}

// Progress on a terminal, from the work events.
class Progress {
public:
    // Progress is shown only when not quiet and stderr is a terminal.
    Progress(const char* verb, bool quiet) : FVerb(verb), FShow(!quiet && ::isatty(2) == 1) {}

    // When nothing is shown, no handlers are installed. The handlers capture `this`, so the
    // Progress must outlive any work events of `ftp`.
    void Attach(TIdFTP& ftp) {
        if (!FShow) return;
        // Each transfer restarts the throttle clock, and its first line is forced.
        ftp.OnWorkBegin = [this](TComponent*, TWorkMode, int64_t max) {
            FMax = max;
            FLast = 0;
            Print(0, true);
        };
        ftp.OnWork = [this](TComponent*, TWorkMode, int64_t n) { Print(n, false); };
        // The end forces a last line with the final count, then moves to a new line.
        ftp.OnWorkEnd = [this](TComponent*, TWorkMode) {
            Print(FCount, true);
            std::fputc('\n', stderr);
        };
    }

private:
    // The line is redrawn at most every 100 ms unless forced. '\r' rewrites the same line, and
    // trailing spaces clear the rest of a longer earlier line. For example, n = 2500000 with FMax
    // = 10000000 prints "2.5 of 10.0 MB (25%)". FCount is stored even when the redraw is skipped.
    void Print(int64_t n, bool force) {
        FCount = n;
        uint64_t now = GetTickCount64();
        if (!force && now - FLast < 100) return;
        FLast = now;
        double mb = static_cast<double>(n) / 1e6;
        // When the size is unknown (FMax of 0), only megabytes are shown, which also avoids
        // dividing by zero.
        if (FMax > 0)
            std::fprintf(stderr, "\r%s: %.1f of %.1f MB (%d%%)   ", FVerb, mb,
                         static_cast<double>(FMax) / 1e6, static_cast<int>(n * 100 / FMax));
        else
            std::fprintf(stderr, "\r%s: %.1f MB   ", FVerb, mb);
        std::fflush(stderr);
    }

    const char* FVerb;
    bool FShow;
    int64_t FMax = 0;
    int64_t FCount = 0;
    uint64_t FLast = 0;
};

// What the server said, as a terminal may show it.
std::string Printable(const std::string& s) { return TerminalText(s); }

// ------------------------------------------------------------ the download file

// The name of a download on its way, while it has one (see TDownloadFile);
// removed by a signal that ends the program.
char gPartialName[PATH_MAX];

// Signal handler that removes the partial file, restores the default action and raises the signal
// again, so the process still ends by that signal. An empty name means there is nothing to remove.
void RemovePartialAndDie(int sig) {
    if (gPartialName[0]) ::unlink(gPartialName);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A download is written into a file without a name in LOCAL's folder
// (O_TMPFILE) that gets its name only when complete, so that an
// interrupted download, killed or not, leaves nothing and never harms an
// older LOCAL. Where the file system has no nameless files, a named
// ".part" file is used, removed on failure and by SIGINT, SIGTERM, SIGHUP.
class TDownloadFile {
public:
    // The umask can only be read by setting it, so it is set and restored at once. It gives the
    // new file the mode an ordinary create would. The nameless file is reached through its
    // /proc/self/fd path by code that takes a path.
    explicit TDownloadFile(const std::string& local) : FLocal(local) {
        const std::string folder = ExtractFileDir(ExpandFileName(local));
        const mode_t mask = ::umask(0);
        ::umask(mask);
        FFd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC,
                     0666 & ~mask);
        // A nameless file vanishes with its descriptor, so no signal handler is needed on this
        // path.
        if (FFd >= 0) {
            FPath = "/proc/self/fd/" + std::to_string(FFd);
            return;
        }
        // mkstemp replaces the XXXXXX and creates the file with mode 0600. It is then given the
        // umask mode and closed, since the download reopens it by path.
        FPath = local + ".part-XXXXXX";
        const int fd = ::mkstemp(FPath.data());
        if (fd == -1) throw EFCreateError("Cannot create file " + local);
        ::fchmod(fd, 0666 & ~mask);
        ::close(fd);
        // The name is recorded for the signal handler only if it fits the buffer together with its
        // terminating zero.
        if (FPath.size() < sizeof gPartialName) std::strcpy(gPartialName, FPath.c_str());
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, RemovePartialAndDie);
    }
    // Closing an uncommitted nameless file discards it. A named part file is unlinked and the
    // handler's name cleared; after Commit, FPath is empty and nothing is removed.
    ~TDownloadFile() {
        if (FFd >= 0) {
            ::close(FFd);
        } else if (!FPath.empty()) {
            ::unlink(FPath.c_str());
            gPartialName[0] = 0;
        }
    }
    TDownloadFile(const TDownloadFile&) = delete;
    TDownloadFile& operator=(const TDownloadFile&) = delete;

    // Where the download is written.
    const std::string& Path() const { return FPath; }

    // Gives the complete download LOCAL's name (replacing an older file).
    void Commit() {
        // A nameless file first gets a temporary name by linking its /proc path with
        // AT_SYMLINK_FOLLOW. Names "LOCAL.part-PID-N" are tried for N from 0 to 99, moving on only
        // on EEXIST; any other error stops at once.
        std::string named = FPath;
        if (FFd >= 0) {
            named.clear();
            for (int attempt = 0; attempt < 100 && named.empty(); ++attempt) {
                const std::string candidate =
                    FLocal + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
                if (::linkat(AT_FDCWD, FPath.c_str(), AT_FDCWD, candidate.c_str(),
                             AT_SYMLINK_FOLLOW) == 0)
                    named = candidate;
                else if (errno != EEXIST)
                    break;
            }
            if (named.empty()) throw EFCreateError("Cannot create file " + FLocal);
        }
        // rename replaces an older LOCAL in one step. On failure the temporary name is removed,
        // and for a nameless file its data stays with the still-open descriptor.
        if (std::rename(named.c_str(), FLocal.c_str()) != 0) {
            ::unlink(named.c_str());
            throw EFCreateError("Cannot create file " + FLocal);
        }
        // For a named part file the path and the handler's name are cleared, so neither the
        // destructor nor a later signal removes the file that now carries LOCAL's name.
        if (FFd < 0) {
            FPath.clear();
            gPartialName[0] = 0;
        }
    }

private:
    std::string FLocal;
    std::string FPath;
    // -1 means the named ".part" fallback is in use.
    int FFd = -1;
};

// ------------------------------------------------------------ the FTP password

// The password of `user` on `host` in a .netrc file ("machine HOST login
// USER password PW", or "default ..."); false when the file has none.
bool NetrcPassword(const std::string& file, const std::string& host, std::string& user,
                   bool haveUser, std::string& password) {
    // The whole file is split into whitespace-separated tokens. A file that cannot be opened
    // yields false.
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return false;
    std::vector<std::string> tokens;
    std::string token;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (std::isspace(c)) {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token += static_cast<char>(c);
        }
    }
    if (!token.empty()) tokens.push_back(token);
    std::fclose(f);
    // Entries are tried in file order, and the first that matches and has a password wins. For
    // example, "machine h login bob password pw" with host h and no URL user gives user "bob",
    // password "pw" and true.
    for (size_t i = 0; i < tokens.size(); ++i) {
        const bool machine = tokens[i] == "machine" && i + 1 < tokens.size();
        if (!(machine && tokens[i + 1] == host) && tokens[i] != "default") continue;
        std::string login, pw;
        bool havePw = false;
        // After the entry head, tokens are read as keyword-value pairs until the next "machine" or
        // "default".
        for (size_t j = i + (machine ? 2 : 1); j + 1 < tokens.size(); j += 2) {
            if (tokens[j] == "machine" || tokens[j] == "default") break;
            if (tokens[j] == "login") login = tokens[j + 1];
            if (tokens[j] == "password") {
                pw = tokens[j + 1];
                havePw = true;
            }
        }
        // An entry without a password is skipped. So is one whose login names another user than
        // the URL's; an entry without a login fits any user.
        if (!havePw || (haveUser && !login.empty() && login != user)) continue;
        if (!haveUser && !login.empty()) user = login;
        password = pw;
        return true;
    }
    return false;
}

// ------------------------------------------------------------ put, get

struct TTransferOptions {
    bool Passive = false;
    // In seconds; 0 leaves the clients' own timeouts.
    int Timeout = 0;
    TIdTLSPolicy TLS = tpOff;  // --ssl: auto, --ssl-reqd: required
    std::string CAFile;        // --cacert
    std::string Pinned;        // --pinnedpubkey
    TPasswordOptions Password;  // the FTP password: --password-file
    std::string Netrc;          // --netrc (~/.netrc) or --netrc-file FILE
    bool Quiet = false;         // -q: no progress line
    std::string HostKey;        // --host-key: SFTP host key pin
    bool Insecure = false;      // --insecure: dav:// and http:// allowed
    bool AskPassword = false;   // --ask-password: SFTP password at a prompt
};

// The scheme of a URL in lower case ("" when it has none).
std::string SchemeOf(const std::string& url) {
    const size_t sep = url.find("://");
    if (sep == std::string::npos) return "";
    std::string scheme = url.substr(0, sep);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// Progress of a store, as the FTP client's.
class StoreProgress {
public:
    // Works like Progress, but is fed by an IRemoteStore's work events.
    StoreProgress(const char* verb, bool quiet) : FVerb(verb), FShow(!quiet && ::isatty(2) == 1) {}
    void Attach(IRemoteStore& store) {
        if (!FShow) return;
        // Each transfer records its size, and its first line is forced.
        store.OnWorkBegin = [this](TWorkMode, int64_t max) {
            FMax = max;
            Print(0, true);
        };
        store.OnWork = [this](TWorkMode, int64_t n) { Print(n, false); };
        store.OnWorkEnd = [this](TWorkMode) {
            Print(FCount, true);
            std::fputc('\n', stderr);
        };
    }

private:
    // Uses the same 100 ms throttle and line format as Progress::Print.
    void Print(int64_t n, bool force) {
        FCount = n;
        const uint64_t now = GetTickCount64();
        if (!force && now - FLast < 100) return;
        FLast = now;
        if (FMax > 0)
            std::fprintf(stderr, "\r%s: %.1f of %.1f MB (%d%%)   ", FVerb, static_cast<double>(n) / 1e6,
                         static_cast<double>(FMax) / 1e6, static_cast<int>(n * 100 / FMax));
        else
            std::fprintf(stderr, "\r%s: %.1f MB   ", FVerb, static_cast<double>(n) / 1e6);
        std::fflush(stderr);
    }
    const char* FVerb;
    bool FShow;
    int64_t FMax = 0, FCount = 0;
    uint64_t FLast = 0;
};

// put/get over SFTP or WebDAV: the URL's folder is the store's target, its
// last part the file.
int TransferStore(const std::string& urlText, std::string local, bool upload, const TTransferOptions& o) {
    const char* command = upload ? "put" : "get";
    const size_t sep = urlText.find("://");
    const size_t slash = urlText.rfind('/');
    // `slash > sep + 2` excludes the slashes of "://", and the find from sep + 3 requires a slash
    // after the host.
    const bool hasPath = slash != std::string::npos && slash > sep + 2 && urlText.find('/', sep + 3) != std::string::npos;
    std::string folderUrl = hasPath ? urlText.substr(0, slash + 1) : urlText + "/";
    std::string remote;
    if (hasPath && !PercentDecode(urlText.substr(slash + 1), remote)) {
        std::fprintf(stderr, "corvaline-cli: bad percent escape in the file name of the URL\n");
        return kExitNothing;
    }
    TRemoteTarget target;
    std::string error;
    if (!ParseRemoteUrl(folderUrl, target, error)) {
        std::fprintf(stderr, "corvaline-cli: %s\n", error.c_str());
        return kExitNothing;
    }
    // A download needs a remote file name. An upload takes LOCAL's last path part instead:
    // "/tmp/a.txt" gives "a.txt", and a name without '/' is taken whole, since npos + 1 is 0.
    if (remote.empty()) {
        if (!upload) {
            std::fprintf(stderr, "corvaline-cli: no remote file in the URL\n");
            return kExitNothing;
        }
        remote = local.substr(local.rfind('/') + 1);
    }
    // ".", ".." and names containing CR or LF are refused before connecting.
    if (remote == "." || remote == ".." || remote.find_first_of("\r\n") != std::string::npos) {
        std::fprintf(stderr, "corvaline-cli: bad file name in the URL\n");
        return kExitNothing;
    }
    // A missing upload source is reported before any connection is made.
    if (upload && !TIdFileStream::Exists(local)) {
        std::fprintf(stderr, "corvaline-cli: Cannot open file %s\n", local.c_str());
        return kExitNothing;
    }
    // A download into an existing folder is stored under the remote name.
    if (!upload && DirectoryExists(local)) local = IncludeTrailingPathDelimiter(local) + remote;
    TRemoteOptions options;
    bool have = false;
    // A false return ends with exit 2. `have` tells whether a password was found.
    if (!ResolvePassword(command, o.Password, false, false, have, options.Password, kFtpPasswordVariable))
        return kExitNothing;
    // SFTP tries the keys first: a password is asked for only on request;
    // WebDAV with a user needs one.
    const bool ask = target.Scheme == rsSFTP ? o.AskPassword : !target.User.empty();
    // The prompt appears only when stdin is a terminal.
    if (!have && ask && ::isatty(STDIN_FILENO))
        PromptPassword("Password for " + target.User + "@" + target.Host + ": ", options.Password);
    // The timeout is given in seconds and sets both the connect and read timeouts in milliseconds.
    if (o.Timeout > 0) options.ConnectTimeoutMs = options.ReadTimeoutMs = o.Timeout * 1000;
    options.CAFile = o.CAFile;
    // The single pin holds the SSH host-key fingerprint for SFTP, or the TLS pin for WebDAV.
    options.Pinned = target.Scheme == rsSFTP ? o.HostKey : o.Pinned;
    options.AllowInsecure = o.Insecure;
    // Any scheme other than SFTP that reaches here is dav, davs, http or https, so it goes to the
    // WebDAV store.
    try {
        std::unique_ptr<IRemoteStore> store =
            target.Scheme == rsSFTP ? MakeSftpStore(target, options) : MakeDavStore(target, options);
        StoreProgress progress(command, o.Quiet);
        progress.Attach(*store);
        store->Connect();
        if (upload) {
            store->Put(local, remote);
        } else {
            // The store writes into the download file's path, and Commit names it. An exception
            // skips Commit, and the destructor discards the partial data.
            TDownloadFile file(local);
            store->Get(remote, file.Path());
            file.Commit();
        }
        store->Disconnect();
    } catch (const ERemoteIdentityError& e) {
        // Identity errors are caught before the general Exception handler. A shown fingerprint
        // comes with the option to pin it, or with a warning when it differs from the one on
        // record.
        std::fprintf(stderr, "corvaline-cli: %s\n", Printable(e.Message).c_str());
        if (!e.Fingerprint.empty())
            std::fprintf(stderr, "corvaline-cli: the server showed %s%s\n", e.Fingerprint.c_str(),
                         e.Changed ? ": it is NOT the one on record (someone may pose as the server)"
                                   : (target.Scheme == rsSFTP ? "; after checking it, give it with --host-key"
                                                              : "; after checking it, give it with --pinnedpubkey"));
        // Connection and transfer failures exit with 1; argument errors before connecting exit
        // with 2.
        return kExitPartial;
    } catch (const Exception& e) {
        std::fprintf(stderr, "corvaline-cli: %s\n", Printable(e.Message).c_str());
        return kExitPartial;
    }
    return kExitOk;
}

// The download-only paragraph is inserted through the first %s, and the password variable's name
// through the second.
void TransferHelp(bool upload) {
    std::printf("usage: corvaline-cli %s [OPTIONS] %s\n", upload ? "put" : "get",
                upload ? "LOCAL ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE"
                       : "ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE LOCAL|FOLDER");
    std::printf("       (also ftps://, sftp://[USER@]HOST[:PORT]/PATH, davs:// or https://HOST[:PORT]/PATH)\n");
    std::printf(
        "User and password are percent-decoded; the port defaults to 21; without\n"
        "a user the login is anonymous.%s\n"
        "\n"
        "  -q, --quiet           no progress line (errors are still reported)\n"
        "  --passive             the client opens the data connection (PASV)\n"
        "  --ssl                 FTP over TLS when the server offers it (AUTH TLS)\n"
        "  --ssl-reqd            FTP over TLS or nothing: a server without it is\n"
        "                        left before the login is sent\n"
        "  --cacert FILE         trusted certificates (PEM) in place of the system's\n"
        "  --pinnedpubkey PIN    accept only this certificate: its SHA-256\n"
        "                        fingerprint (AB:CD:...) or sha256//BASE64 of its key\n"
        "  --timeout SECONDS     longest wait to connect, and for a reply or data\n"
        "                        (default 30 s to connect, 60 s of silence)\n"
        "  --password-file FILE  the FTP password is the first line of FILE\n"
        "  --netrc               the password (and user) from ~/.netrc\n"
        "  --netrc-file FILE     the same from FILE\n"
        "  --host-key SHA256:... sftp://: accept only the host key of this fingerprint\n"
        "                        (as ssh-keygen -l shows it); else ~/.ssh/known_hosts\n"
        "  --ask-password        sftp://: ask for the password when the keys and the\n"
        "                        SSH agent are not accepted\n"
        "  --insecure            allow dav:// and http:// (no TLS: the password and\n"
        "                        the file cross the network in the clear)\n"
        "\n"
        "ftps:// is ftp:// with --ssl-reqd. sftp:// logs in with the SSH agent and\n"
        "~/.ssh/id_* keys first; davs:// and https:// check the certificate as\n"
        "above (--cacert, --pinnedpubkey). These URLs take no password.\n"
        "\n"
        "A password in the URL can be seen by other users in the process list.\n"
        "Without one, it comes from --password-file, the netrc file, $%s,\n"
        "or is asked for without echo when standard input is a terminal.\n",
        upload ? "" : "\nA FOLDER receives the file under its remote name. An interrupted\n"
                      "download leaves no partial file, and an older LOCAL as it was.",
        kFtpPasswordVariable);
}

// Shared by put and get; `upload` decides which of the two positional arguments is LOCAL and which
// is the URL.
int Transfer(int argc, char** argv, bool upload) {
    const char* usage =
        upload ? "usage: corvaline-cli put [OPTIONS] LOCAL ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE\n"
               : "usage: corvaline-cli get [OPTIONS] ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE LOCAL\n";
    const char* command = upload ? "put" : "get";
    TTransferOptions o;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            TransferHelp(upload);
            return kExitOk;
        }
        // Options that take a value are bounds-checked here once, so the branches below can read
        // argv[++i] without checks.
        const bool withValue = a == "--timeout" || a == "--netrc-file" || a == "--cacert" ||
                               a == "--pinnedpubkey" || a == "--host-key";
        if (withValue && i + 1 >= argc)
            return std::fprintf(stderr, "corvaline-cli %s: %s needs a value\n", command, a.c_str()),
                   kExitNothing;
        if (a == "-q" || a == "--quiet") {
            o.Quiet = true;
        } else if (a == "--passive") {
            o.Passive = true;
        } else if (a == "--ssl" || a == "--ssl-reqd") {
            // The stronger of the two wins, whatever their order.
            if (a == "--ssl-reqd" || o.TLS == tpOff) o.TLS = a == "--ssl" ? tpAuto : tpRequired;
        } else if (a == "--cacert") {
            o.CAFile = argv[++i];
        } else if (a == "--pinnedpubkey") {
            const std::string v = argv[++i];
            // The "sha256//" form is kept as given, and other forms are normalised. An empty
            // result means the pin was not recognised.
            o.Pinned = v.rfind("sha256//", 0) == 0 ? v : IdNormalizeFingerprint(v);
            if (o.Pinned.empty())
                return std::fprintf(stderr, "corvaline-cli %s: bad --pinnedpubkey: '%s'\n",
                                    command, v.c_str()),
                       kExitNothing;
        } else if (a == "--timeout") {
            const std::string v = argv[++i];
            char* end = nullptr;
            // The whole value must be digits in 1..86400 seconds. "30s" fails through *end, and ""
            // fails explicitly.
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > 86400)
                return std::fprintf(stderr, "corvaline-cli %s: bad --timeout: '%s'\n", command,
                                    v.c_str()),
                       kExitNothing;
            o.Timeout = static_cast<int>(n);
        } else if (a == "--host-key") {
            const std::string v = argv[++i];
            o.HostKey = v;
            // The value must start with "SHA256:", have something after it and contain no
            // whitespace.
            const bool ok = v.size() > 7 && v.compare(0, 7, "SHA256:") == 0 &&
                            v.find_first_of(" \t\r\n") == std::string::npos;
            if (!ok)
                return std::fprintf(stderr, "corvaline-cli %s: bad --host-key: '%s' (SHA256:...)\n", command,
                                    v.c_str()),
                       kExitNothing;
        } else if (a == "--insecure") {
            o.Insecure = true;
        } else if (a == "--ask-password") {
            o.AskPassword = true;
        } else if (a == "--netrc") {
            // --netrc and --netrc-file set the same field, so the last one given wins.
            o.Netrc = GetHomeDir() + "/.netrc";
        } else if (a == "--netrc-file") {
            o.Netrc = argv[++i];
        } else if (a == "--password-file" || a.rfind("--password-file=", 0) == 0) {
            // TakePasswordOption handles both the "--password-file FILE" and "=FILE" forms and
            // advances `i`. A negative return means it rejected the option.
            if (TakePasswordOption(command, argc, argv, i, o.Password) < 0) return kExitNothing;
        } else if (a.size() > 1 && a[0] == '-') {
            return std::fprintf(stderr, "corvaline-cli: unknown option %s\n%s", a.c_str(), usage),
                   kExitNothing;
        } else {
            // Positional arguments are collected here; exactly two are required.
            args.push_back(a);
        }
    }
    if (args.size() != 2) return std::fputs(usage, stderr), kExitNothing;
    std::string local = upload ? args[0] : args[1];
    std::string urlText = upload ? args[1] : args[0];
    const std::string scheme = SchemeOf(urlText);
    // sftp, davs and https go to the store, and dav and http go there only with --insecure.
    // Everything else falls through to the FTP parser, which rejects any scheme but ftp.
    if (scheme == "sftp" || scheme == "davs" || scheme == "https" || ((scheme == "dav" || scheme == "http") && o.Insecure))
        return TransferStore(urlText, local, upload, o);
    if (scheme == "dav" || scheme == "http") {
        std::fprintf(stderr,
                     "corvaline-cli: not an ftp:// URL: %s (WebDAV without TLS sends the password and the file "
                     "in the clear: use davs:// or https://, or add --insecure)\n",
                     HidePasswords(urlText).c_str());
        return kExitNothing;
    }
    if (scheme == "ftps") {
        // Explicit TLS, required, as --ssl-reqd.
        urlText = "ftp" + urlText.substr(4);
        o.TLS = tpRequired;
    }
    FtpUrl url;
    std::string error;
    if (!ParseUrl(urlText, url, error)) {
        std::fprintf(stderr, "corvaline-cli: %s\n", error.c_str());
        return kExitNothing;
    }
    // A download needs a remote file name, while an upload takes LOCAL's last path part.
    if (url.Remote.empty()) {
        if (!upload) {
            std::fprintf(stderr, "corvaline-cli: no remote file in the URL\n");
            return kExitNothing;
        }
        url.Remote = local.substr(local.rfind('/') + 1);
    }
    if (upload && !TIdFileStream::Exists(local)) {
        std::fprintf(stderr, "corvaline-cli: Cannot open file %s\n", local.c_str());
        return kExitNothing;
    }
    // As curl -O: a folder receives the file under its remote name.
    if (!upload && DirectoryExists(local)) {
        // The name is the last segment of the remote path, so "dir/" gives an empty name and is
        // refused.
        const std::string name = url.Remote.substr(url.Remote.rfind('/') + 1);
        if (name.empty() || name == "." || name == "..") {
            std::fprintf(stderr, "corvaline-cli: no file name in the URL for the folder %s\n",
                         local.c_str());
            return kExitNothing;
        }
        local = IncludeTrailingPathDelimiter(local) + name;
    }
    // Password sources are tried in this order: the URL, then --password-file or the environment
    // variable, then the netrc file, then a prompt when a user was given and stdin is a terminal.
    if (!url.HavePassword) {
        bool have = false;
        if (!ResolvePassword(command, o.Password, false, false, have, url.Password,
                             kFtpPasswordVariable))
            return kExitNothing;
        if (!have && !o.Netrc.empty())
            have = NetrcPassword(o.Netrc, url.Host, url.User, url.HaveUser, url.Password);
        if (!have && url.HaveUser && ::isatty(STDIN_FILENO))
            have = PromptPassword("Password for " + url.User + "@" + url.Host + ": ", url.Password);
        // A named user with no password found ends with exit 2 before any connection is made.
        if (!have && url.HaveUser) {
            std::fprintf(stderr,
                         "corvaline-cli %s: no password for %s (give --password-file, --netrc "
                         "or $%s)\n",
                         command, url.User.c_str(), kFtpPasswordVariable);
            return kExitNothing;
        }
        // An anonymous login with nothing found uses "anonymous@" as its password.
        if (!have && !url.HaveUser) url.Password = "anonymous@";
    }

    // All settings are applied before Connect, including TLS policy, certificates and timeouts.
    TIdFTP ftp;
    ftp.SetHost(url.Host);
    ftp.SetPort(url.Port);
    ftp.SetUser(url.User);
    ftp.SetPassword(url.Password);
    ftp.SetPassive(o.Passive);
    ftp.SetTLSPolicy(o.TLS);
    ftp.SetTLSCAFile(o.CAFile);
    ftp.SetTLSPinned(o.Pinned);
    if (o.Timeout > 0) {
        ftp.SetConnectTimeout(o.Timeout * 1000);
        ftp.SetReadTimeout(o.Timeout * 1000);
    }
    // Progress is attached before connecting, so that the first transfer already reports.
    Progress progress(command, o.Quiet);
    progress.Attach(ftp);
    try {
        ftp.Connect(true);
        if (upload) {
            ftp.Put(local, url.Remote, false);
        } else {
            TDownloadFile file(local);
            // The server writes into the download file's path. Commit then gives it LOCAL's name,
            // and an exception leaves no file behind.
            ftp.Get(url.Remote, file.Path(), true);
            file.Commit();
        }
        ftp.Quit();
    } catch (const Exception& e) {
        // The message is made printable first, and any password in it is then hidden.
        std::fprintf(stderr, "corvaline-cli: %s\n", HidePasswords(Printable(e.Message)).c_str());
        return kExitPartial;
    }
    return kExitOk;
}

// put and get share Transfer and differ only in direction.
int Put(int argc, char** argv) { return Transfer(argc, argv, true); }
int Get(int argc, char** argv) { return Transfer(argc, argv, false); }

// Both commands are registered during static initialisation, as in the bookmarks commands.
const bool registeredPut = RegisterCommand(
    {"put", "put [OPTIONS] LOCAL ftp|ftps|sftp|davs|https://[USER@]HOST[:PORT]/REMOTE   upload a file", Put});
const bool registeredGet = RegisterCommand(
    {"get", "get [OPTIONS] ftp|ftps|sftp|davs|https://[USER@]HOST[:PORT]/REMOTE LOCAL|FOLDER   download a file", Get});

}  // namespace
}  // namespace corvaline::cli
