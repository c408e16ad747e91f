// corvaline-cli put / get: one file to or from an FTP server.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/IdFTP.h"
#include "net/IdFileStream.h"
#include "tools/Cli.h"

namespace corvaline::cli {
namespace {

struct FtpUrl {
    std::string User = "anonymous";
    std::string Password = "anonymous@";
    std::string Host;
    int Port = 21;
    std::string Remote;
};

bool PercentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// ftp://[USER[:PASSWORD]@]HOST[:PORT]/REMOTE; false with a reason in `error`.
bool ParseUrl(const std::string& url, FtpUrl& u, std::string& error) {
    const std::string scheme = "ftp://";
    if (url.size() < scheme.size() || !SameText(url.substr(0, scheme.size()), scheme)) {
        error = "not an ftp:// URL: " + url;
        return false;
    }
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string remote = slash == std::string::npos ? "" : rest.substr(slash + 1);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = userinfo.find(':');
        std::string user = userinfo.substr(0, colon);
        std::string password = colon == std::string::npos ? "" : userinfo.substr(colon + 1);
        if (!PercentDecode(user, u.User) || !PercentDecode(password, u.Password)) {
            error = "bad percent escape in the user or password of " + url;
            return false;
        }
    }
    size_t colon = authority.rfind(':');
    u.Host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) < 1 || std::stoi(port) > 65535) {
            error = "bad port in " + url;
            return false;
        }
        u.Port = std::stoi(port);
    }
    if (u.Host.empty()) {
        error = "no host in " + url;
        return false;
    }
    if (!PercentDecode(remote, u.Remote)) {
        error = "bad percent escape in the path of " + url;
        return false;
    }
    return true;
}

// Progress on a terminal, from the work events.
class Progress {
public:
    explicit Progress(const char* verb) : FVerb(verb), FShow(::isatty(2) == 1) {}

    void Attach(TIdFTP& ftp) {
        if (!FShow) return;
        ftp.OnWorkBegin = [this](TComponent*, TWorkMode, int64_t max) {
            FMax = max;
            FLast = 0;
            Print(0, true);
        };
        ftp.OnWork = [this](TComponent*, TWorkMode, int64_t n) { Print(n, false); };
        ftp.OnWorkEnd = [this](TComponent*, TWorkMode) {
            Print(FCount, true);
            std::fputc('\n', stderr);
        };
    }

private:
    void Print(int64_t n, bool force) {
        FCount = n;
        uint64_t now = GetTickCount64();
        if (!force && now - FLast < 100) return;
        FLast = now;
        double mb = static_cast<double>(n) / 1e6;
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

// Messages carry CR LF line breaks; a terminal wants LF.
std::string Printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

// An empty file named after `local` in its folder, readable as a new file
// would be; failure raises EFCreateError.
std::string MakePartialFile(const std::string& local) {
    std::string name = local + ".part-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd == -1) throw EFCreateError("Cannot create file " + local);
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return name;
}

int Transfer(int argc, char** argv, bool upload) {
    const char* usage =
        upload ? "usage: corvaline-cli put [--passive] LOCAL ftp://USER:PASSWORD@HOST[:PORT]/REMOTE\n"
               : "usage: corvaline-cli get [--passive] ftp://USER:PASSWORD@HOST[:PORT]/REMOTE LOCAL\n";
    bool passive = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(usage, stdout);
            std::fputs("User and password are percent-decoded; the port defaults to 21.\n"
                       "--passive: the client opens the data connection (PASV).\n",
                       stdout);
            return kExitOk;
        }
        if (!std::strcmp(argv[i], "--passive"))
            passive = true;
        else if (argv[i][0] == '-' && argv[i][1] != '\0')
            return std::fprintf(stderr, "corvaline-cli: unknown option %s\n%s", argv[i], usage),
                   kExitNothing;
        else
            args.push_back(argv[i]);
    }
    if (args.size() != 2) return std::fputs(usage, stderr), kExitNothing;
    const std::string& local = upload ? args[0] : args[1];
    FtpUrl url;
    std::string error;
    if (!ParseUrl(upload ? args[1] : args[0], url, error)) {
        std::fprintf(stderr, "corvaline-cli: %s\n", error.c_str());
        return kExitNothing;
    }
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

    TIdFTP ftp;
    ftp.SetHost(url.Host);
    ftp.SetPort(url.Port);
    ftp.SetUser(url.User);
    ftp.SetPassword(url.Password);
    ftp.SetPassive(passive);
    Progress progress(upload ? "put" : "get");
    progress.Attach(ftp);
    // A download goes to a temporary file beside LOCAL that replaces it only
    // when complete, so a failure neither leaves a partial file nor destroys
    // an older one.
    std::string partial;
    try {
        ftp.Connect(true);
        if (upload) {
            ftp.Put(local, url.Remote, false);
        } else {
            partial = MakePartialFile(local);
            ftp.Get(url.Remote, partial, true);
            if (std::rename(partial.c_str(), local.c_str()) != 0)
                throw EFCreateError("Cannot create file " + local);
            partial.clear();
        }
        ftp.Quit();
    } catch (const Exception& e) {
        if (!partial.empty()) ::unlink(partial.c_str());
        std::fprintf(stderr, "corvaline-cli: %s\n", Printable(e.Message).c_str());
        return kExitPartial;
    }
    return kExitOk;
}

int Put(int argc, char** argv) { return Transfer(argc, argv, true); }
int Get(int argc, char** argv) { return Transfer(argc, argv, false); }

const bool registeredPut = RegisterCommand(
    {"put", "put [--passive] LOCAL ftp://USER:PASSWORD@HOST[:PORT]/REMOTE   upload a file", Put});
const bool registeredGet = RegisterCommand(
    {"get", "get [--passive] ftp://USER:PASSWORD@HOST[:PORT]/REMOTE LOCAL   download a file", Get});

}  // namespace
}  // namespace corvaline::cli
