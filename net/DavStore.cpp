// The WebDAV store: one folder of a WebDAV server (Apache mod_dav,
// Nextcloud, rclone, ...) reached through libcurl, with PROPFIND replies
// read by libxml2.
//
// One easy handle serves every request of a store, so the connection (and
// its TLS session) is kept alive between the upload, the size check and the
// rename. The server's certificate is judged inside the handshake, before a
// single byte of a request (and so of a login) leaves. No callback lets a
// C++ exception cross libcurl's C frames: each one stores what it would have
// raised, tells curl to stop, and the request rethrows it once curl returns.
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IdSSLOpenSSL.h"
#include "net/RemoteStore.h"

namespace corvaline {

namespace {

// A PROPFIND reply or an error page larger than this is refused: the
// memory a reply may take stays bounded whatever the server sends.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
// What an error message quotes of a server's status line.
constexpr size_t kMaxStatusText = 200;

// Runs curl_global_init and xmlInitParser once per process, the first time any store is built,
// even when stores are built on several threads at once.
std::once_flag gCurlInit;

// Deleters that let std::unique_ptr release libcurl, libxml2 and stdio resources on every exit
// path, exceptions included. Freeing the easy handle also closes the connection it keeps alive.
struct TCurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TFileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct TXmlDocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using TSlist = std::unique_ptr<curl_slist, TSlistFree>;

// Maps OpenSSL's protocol constant to the name that Security() reports. Any other value, such as a
// future version, gives plain "TLS".
std::string TlsVersionName(int version) {
    switch (version) {
        case TLS1_3_VERSION: return "TLS 1.3";
        case TLS1_2_VERSION: return "TLS 1.2";
        case TLS1_1_VERSION: return "TLS 1.1";
        case TLS1_VERSION: return "TLS 1.0";
        default: return "TLS";
    }
}

// Percent-encodes a path, keeping "/" and the unreserved characters.
std::string EncodePath(const std::string& path) {
    // Bytes other than ASCII letters, digits and "/-._~" become "%" plus two hex digits: the high
    // nibble (c >> 4), then the low one (c & 15). For example, "my backup.zip" gives
    // "my%20backup.zip", and a UTF-8 byte 0xC3 gives "%C3".
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// An href as text; one with a broken escape is taken as it stands.
std::string DecodePercent(const std::string& s) {
    // PercentDecode fills out; when it reports failure, the raw href is returned, so a listing
    // still shows a name for it.
    std::string out;
    return PercentDecode(s, out) ? out : s;
}

// The path of an href ("https://host/a/b" or "/a/b"), still encoded.
std::string HrefPath(const std::string& href) {
    const size_t scheme = href.find("://");
    if (scheme == std::string::npos) return href;
    const size_t slash = href.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : href.substr(slash);
}

// Text of a server's reply safe for a message: printable ASCII, bounded.
std::string Printable(const std::string& s) {
    // Bytes outside 0x20..0x7E become "?". Once 200 characters have been copied and more remain,
    // "..." ends the text, so a 300-byte status line gives 200 characters plus "...". Exactly 200
    // gives no "...".
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= kMaxStatusText) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return out;
}

// Matches the local name and the namespace URI "DAV:", not the prefix, so "D:href", "d:href" and a
// default namespace all match. A null node gives false, which lets Child calls chain through
// missing elements without checks.
bool IsElement(xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0 && n->ns &&
           xmlStrcmp(n->ns->href, BAD_CAST "DAV:") == 0;
}

// Looks only at direct children and returns the first match; a null parent gives null.
xmlNode* Child(xmlNode* n, const char* name) {
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (IsElement(c, name)) return c;
    return nullptr;
}

// xmlNodeGetContent joins the text of all descendants. A missing node or a whitespace-only content
// gives "". Example: "\n  HTTP/1.1 200 OK\n" becomes "HTTP/1.1 200 OK".
std::string Text(xmlNode* n) {
    if (!n) return "";
    xmlChar* t = xmlNodeGetContent(n);
    std::string s = t ? reinterpret_cast<const char*>(t) : "";
    xmlFree(t);
    // Trim the white space a pretty-printing server adds.
    const size_t b = s.find_first_not_of(" \t\r\n");
    const size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// One <response> of a multistatus reply: its href and the properties of
// its successful propstat.
struct TDavEntry {
    std::string Href;
    bool Collection = false;
    // -1 means the reply gave no usable length; ModTime uses -1 the same way for no parsable date.
    int64_t Size = -1;
    int64_t ModTime = -1;
};

// Turns a PROPFIND reply into entries in document order. XML_PARSE_NONET stops libxml2 from
// fetching external resources, and the two quiet flags keep parse messages off stderr. The size
// cast to int cannot overflow, because WriteBody caps a body at kMaxReplyBytes.
std::vector<TDavEntry> ParseMultistatus(const std::string& body) {
    std::unique_ptr<xmlDoc, TXmlDocFree> doc(
        xmlReadMemory(body.data(), static_cast<int>(body.size()), "propfind.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // A body that does not parse gives a null document and lands in the same error as a wrong root
    // element.
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!IsElement(root, "multistatus"))
        throw EIdException("The WebDAV server's PROPFIND reply is not a multistatus document.");
    std::vector<TDavEntry> entries;
    for (xmlNode* r = root->children; r; r = r->next) {
        if (!IsElement(r, "response")) continue;
        TDavEntry e;
        e.Href = Text(Child(r, "href"));
        for (xmlNode* ps = r->children; ps; ps = ps->next) {
            if (!IsElement(ps, "propstat")) continue;
            const std::string status = Text(Child(ps, "status"));
            // Only a propstat whose status contains " 200", as in "HTTP/1.1 200 OK", is read. A
            // "404 Not Found" propstat lists properties the server lacks, and skipping it leaves
            // their defaults (-1, not a collection).
            if (status.find(" 200") == std::string::npos) continue;
            xmlNode* prop = Child(ps, "prop");
            // A resourcetype present but without a collection child marks a plain file; with no
            // resourcetype at all, Collection stays false.
            if (xmlNode* rt = Child(prop, "resourcetype")) e.Collection = Child(rt, "collection") != nullptr;
            if (xmlNode* len = Child(prop, "getcontentlength")) {
                const std::string t = Text(len);
                char* end = nullptr;
                const long long v = std::strtoll(t.c_str(), &end, 10);
                // Accepts only text that is digits to its end: "1234" gives 1234, while "", "12a"
                // and "-5" leave Size at -1.
                if (!t.empty() && end && *end == 0 && v >= 0) e.Size = v;
            }
            if (xmlNode* mod = Child(prop, "getlastmodified")) {
                // curl_getdate parses the HTTP date formats and returns -1 for text it cannot
                // read, which leaves ModTime at -1.
                const time_t t = curl_getdate(Text(mod).c_str(), nullptr);
                if (t >= 0) e.ModTime = static_cast<int64_t>(t);
            }
        }
        // A response without an href is dropped. Connect and Size take the first entry of a Depth
        // 0 reply as the resource they asked about.
        if (!e.Href.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

// Asks for just the three properties TDavEntry holds, which keeps replies small.
const char* kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/>"
    "</D:prop></D:propfind>\n";

// One folder on one server. Connect must succeed before any other operation; each operation builds
// a TRequest and goes through Perform, which resets the shared easy handle and the per-request
// fields the callbacks fill. Abort may come from another thread; everything else runs on the
// caller's thread.
class TDavStore : public IRemoteStore {
public:
    // Builds the origin and the encoded folder path once; every request URL is FOrigin plus an
    // encoded path.
    TDavStore(const TRemoteTarget& Target, const TRemoteOptions& Options)
        : FTarget(Target), FOptions(Options) {
        std::call_once(gCurlInit, [] {
            curl_global_init(CURL_GLOBAL_DEFAULT);
            xmlInitParser();
        });
        const bool tls = Target.Scheme == rsDAVS;
        std::string host = Target.Host;
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        FOrigin = std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(Target.Port);
        std::string folder = Target.Folder.empty() ? "/" : Target.Folder;
        if (folder.front() != '/') folder.insert(0, "/");
        if (folder.back() != '/') folder += '/';
        // Example: Folder "backups" becomes "/backups/", and an empty Folder becomes "/", before
        // encoding.
        FFolderPath = EncodePath(folder);
        if (!tls) {
            FAuth = CURLAUTH_DIGEST;  // a password never crosses the wire in the clear
        }
        // Only a certificate fingerprint is kept here; a "sha256//" public-key pin goes to curl in
        // TlsOptions.
        if (!Options.Pinned.empty() && Options.Pinned.rfind("sha256//", 0) != 0)
            FPinnedCert = IdNormalizeFingerprint(Options.Pinned);
    }
    ~TDavStore() override { Disconnect(); }

    void Connect() override {
        // Starts from a fresh handle, so a reconnect never reuses a connection or settings from
        // before. FAborted is cleared so that a store aborted earlier can connect again.
        Disconnect();
        FAborted = false;
        FCurl.reset(curl_easy_init());
        if (!FCurl) throw EIdException("The WebDAV connection could not be set up (out of memory).");
        // Depth 0 of the folder: the login, and that the folder is one.
        TReply reply = Propfind(FFolderPath, "0");
        if (reply.Status == 404)
            throw ERemoteNotFound("The WebDAV folder " + Shown(FFolderPath) + " does not exist on the server.");
        if (reply.Status != 207) RaiseStatus(reply, "open the folder", true);
        std::vector<TDavEntry> entries = ParseMultistatus(reply.Body);
        // An empty multistatus, or a first entry that is a file, means the URL does not name a
        // folder.
        if (entries.empty() || !entries.front().Collection)
            throw EIdException("The WebDAV URL " + Shown(FFolderPath) + " is not a folder.");
        // Later requests use the method the server asked for at once,
        // saving a refused round (and a body sent twice) each.
        long avail = 0;
        curl_easy_getinfo(FCurl.get(), CURLINFO_HTTPAUTH_AVAIL, &avail);
        if (avail & FAuth & CURLAUTH_BASIC) FAuth = CURLAUTH_BASIC;
        else if (avail & FAuth & CURLAUTH_DIGEST) FAuth = CURLAUTH_DIGEST;
        FConnected = true;
    }

    void Disconnect() override {
        // Through CloseSocket, closing the connection also clears FSocket.
        FCurl.reset();  // closes the connection
        FConnected = false;
    }

    // Security and Fingerprint keep the values of the last TLS handshake seen. A request on a
    // kept-alive connection has no handshake and leaves them as they were, and over plain HTTP
    // they stay empty.
    bool Connected() const override { return FConnected; }
    std::string Security() const override { return FSecurity; }
    std::string Fingerprint() const override { return FFingerprint; }

    void Put(const std::string& LocalFile, const std::string& Name) override {
        RequireConnected();
        // The size comes from fstat on the opened stream, so the announced length matches the very
        // file curl reads.
        std::unique_ptr<FILE, TFileClose> f(std::fopen(LocalFile.c_str(), "rb"));
        if (!f) throw EIdException("Cannot open " + LocalFile + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(::fileno(f.get()), &st) != 0)
            throw EIdException("Cannot read " + LocalFile + ": " + std::strerror(errno));
        const int64_t size = st.st_size;

        TRequest req;
        req.Path = FilePath(Name);
        req.UploadFile = f.get();
        req.UploadSize = size;
        req.Progress = true;
        if (OnWorkBegin) OnWorkBegin(wmWrite, size);
        // Ends the work report on every way out of Put, exceptions included. An exception from
        // OnWorkEnd is swallowed, because this destructor may run during unwinding.
        struct TEnd {
            TDavStore* S;
            ~TEnd() {
                if (S->OnWorkEnd) try {
                        S->OnWorkEnd(wmWrite);
                    } catch (...) {
                    }
            }
        } end{this};
        TReply reply = Perform(req);
        // 200 and 204 mean an existing file was replaced, 201 that a new one was created.
        if (reply.Status == 507)
            throw ERemoteNoSpace("the server has no room for the backup (507 Insufficient Storage)");
        if (reply.Status != 200 && reply.Status != 201 && reply.Status != 204)
            RaiseStatus(reply, "upload " + Name);
    }

    // The local file is created only when the first byte of a 200 body arrives (in WriteDownload),
    // because error pages go to memory; so a 404 creates no local file.
    void Get(const std::string& Name, const std::string& LocalFile) override {
        RequireConnected();
        TRequest req;
        req.Path = FilePath(Name);
        req.DownloadFile = LocalFile;
        req.Progress = true;
        TReply reply;
        // On failure the local file is closed, and OnWorkEnd is called only when OnWorkBegin was,
        // keeping the pair balanced.
        try {
            reply = Perform(req);
        } catch (...) {
            FDownload.File.reset();
            if (FDownload.Began && OnWorkEnd) OnWorkEnd(wmRead);
            throw;
        }
        if (reply.Status == 404) throw ERemoteNotFound("There is no " + Name + " in the WebDAV folder.");
        if (reply.Status != 200) RaiseStatus(reply, "download " + Name);
        // An empty file brings no body: the file and the size call still come.
        if (!FDownload.Began) StartDownload();
        FDownload.File.reset();
        if (OnWorkEnd) OnWorkEnd(wmRead);
        // A second check for a short body that curl itself did not flag: 600 bytes received of
        // 1000 announced raises EIdFTPTransferIncomplete(600, 1000).
        if (FDownload.Announced >= 0 && FDownload.Count < FDownload.Announced)
            throw EIdFTPTransferIncomplete(FDownload.Count, FDownload.Announced);
    }

    // Tries a Depth 0 PROPFIND first. A 207 without getcontentlength, or any status other than 207
    // and 404 (a server that refuses PROPFIND on files), falls back to HEAD. The result is -1 when
    // neither gives a length.
    int64_t Size(const std::string& Name) override {
        RequireConnected();
        const std::string path = FilePath(Name);
        TReply reply = Propfind(path, "0");
        if (reply.Status == 404) throw ERemoteNotFound("There is no " + Name + " in the WebDAV folder.");
        if (reply.Status == 207) {
            std::vector<TDavEntry> entries = ParseMultistatus(reply.Body);
            if (!entries.empty() && entries.front().Size >= 0) return entries.front().Size;
        }
        // No PROPFIND, or no length in it: the length a HEAD announces.
        TRequest head;
        head.Path = path;
        head.Head = true;
        reply = Perform(head);
        if (reply.Status == 404) throw ERemoteNotFound("There is no " + Name + " in the WebDAV folder.");
        if (reply.Status != 200) RaiseStatus(reply, "ask the size of " + Name);
        curl_off_t len = -1;
        // This is -1 when the HEAD reply had no Content-Length.
        curl_easy_getinfo(FCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        return len >= 0 ? static_cast<int64_t>(len) : -1;
    }

    // Replaces To. A 404 for From raises ERemoteNotFound in Transfer; any other status besides 201
    // or 204 raises here.
    void Rename(const std::string& From, const std::string& To) override {
        if (!Transfer("MOVE", From, To)) RaiseStatus(FLastReply, "rename " + From + " to " + To);
    }

    // A server without COPY (405, 501) leaves the caller to upload again.
    bool Copy(const std::string& From, const std::string& To) override {
        // Rejected with 405 or 501, a copy returns false; any other status apart from 201 and 204
        // raises, and 404 raises ERemoteNotFound in Transfer.
        if (Transfer("COPY", From, To)) return true;
        if (FLastReply.Status == 405 || FLastReply.Status == 501) return false;
        RaiseStatus(FLastReply, "copy " + From + " to " + To);
        return false;
    }

    // MOVE or COPY within the folder, replacing To; false with the reply in
    // FLastReply when the server did not do it.
    bool Transfer(const char* Method, const std::string& From, const std::string& To) {
        // FLastReply keeps the reply, because the callers build their message from it after
        // Transfer returns.
        RequireConnected();
        TRequest req;
        req.Method = Method;
        req.Path = FilePath(From);
        req.Headers = {"Destination: " + FOrigin + FilePath(To), "Overwrite: T"};
        FLastReply = Perform(req);
        if (FLastReply.Status == 404) throw ERemoteNotFound("There is no " + From + " in the WebDAV folder.");
        return FLastReply.Status == 201 || FLastReply.Status == 204;
    }

    // A 404 counts as done, so deleting a file twice, or one already gone, is not an error; any
    // 2xx is success.
    void Delete(const std::string& Name) override {
        RequireConnected();
        TRequest req;
        req.Method = "DELETE";
        req.Path = FilePath(Name);
        TReply reply = Perform(req);
        if (reply.Status == 404) return;
        if (reply.Status < 200 || reply.Status > 299) RaiseStatus(reply, "delete " + Name);
    }

    std::vector<TRemoteFile> List() override {
        RequireConnected();
        // Depth 1 returns the folder itself plus its direct children.
        TReply reply = Propfind(FFolderPath, "1");
        if (reply.Status != 207) RaiseStatus(reply, "list the folder");
        // Hrefs and the folder path are compared decoded, since servers may encode the same path
        // differently, such as "%7E" against "~".
        const std::string folder = DecodePercent(FFolderPath);
        std::vector<TRemoteFile> files;
        for (const TDavEntry& e : ParseMultistatus(reply.Body)) {
            if (e.Collection) continue;
            std::string path = DecodePercent(HrefPath(e.Href));
            // Drops the folder's own entry whether or not its href ends in "/": with folder
            // "/backups/", the href "/backups" matches too.
            if (path == folder || path + "/" == folder) continue;
            while (!path.empty() && path.back() == '/') path.pop_back();
            // Keeps the last segment: "/backups/a.zip/" becomes "a.zip". The decoded name is
            // re-encoded by FilePath when it is used.
            const size_t slash = path.rfind('/');
            TRemoteFile f;
            f.Name = slash == std::string::npos ? path : path.substr(slash + 1);
            // An empty name, "." or ".." is skipped, since FilePath would refuse it anyway.
            if (f.Name.empty() || f.Name == "." || f.Name == "..") continue;
            f.Size = e.Size;
            f.ModTime = e.ModTime;
            files.push_back(std::move(f));
        }
        return files;
    }

    // Safe to call from another thread: FAborted is atomic and XferInfo aborts at curl's next
    // progress call. The lock keeps CloseSocket from closing the socket, and the descriptor from
    // being reused, between reading FSocket and shutting it down.
    void Abort() override {
        FAborted = true;
        // Wake a transfer that waits on its socket now, not at curl's next
        // progress call.
        std::lock_guard<std::mutex> lock(FSocketLock);
        if (FSocket >= 0) ::shutdown(FSocket, SHUT_RDWR);
    }

private:
    // What one call of Perform sends. The cases are checked in order: an upload file, then an
    // in-memory body, then Head.
    struct TRequest {
        std::string Method;  // "" : GET, or PUT with UploadFile
        std::string Path;    // encoded, from the server's root
        std::vector<std::string> Headers;
        std::string Body;    // a request body held in memory (PROPFIND)
        bool Head = false;
        FILE* UploadFile = nullptr;
        int64_t UploadSize = 0;
        std::string DownloadFile;  // GET into this file
        bool Progress = false;     // report work through OnWork
    };
    // Status and StatusLine belong to the final response; HeaderLine clears Body whenever a new
    // status line starts.
    struct TReply {
        long Status = 0;
        std::string StatusLine;
        std::string Body;  // PROPFIND replies and error pages, bounded
    };
    // The state of a GET into a file.
    struct TDownload {
        std::string Path;
        std::unique_ptr<FILE, TFileClose> File;
        // Began is true once the local file has been opened; Announced holds Content-Length, or -1
        // when absent.
        bool Began = false;
        int64_t Announced = -1;
        // The most bytes accepted, -1 for no bound; Count holds the bytes written so far.
        int64_t Limit = -1;
        int64_t Count = 0;
    };

    // An abort is reported before a missing connection, so a cancelled run reads as cancelled.
    void RequireConnected() const {
        if (FAborted) throw EIdAborted();
        if (!FConnected || !FCurl) throw EIdException("Not connected to the WebDAV server.");
    }

    // The path of a file of the folder. Only plain names: "..", "." or a
    // "/" would reach beyond the folder (curl folds dot segments), and the
    // names a listing brings are the server's to choose.
    std::string FilePath(const std::string& Name) const {
        // Bytes below 0x20 are refused; all other bytes are percent-encoded later. Example:
        // "backup 1.zip" gives FFolderPath + "backup%201.zip", while "a/b", "../x" and "." raise.
        const bool control = std::any_of(Name.begin(), Name.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos || control)
            throw EIdException("\"" + Printable(Name) + "\" is not a plain file name of the WebDAV folder.");
        return FFolderPath + EncodePath(Name);
    }

    // The folder or file as a message may show it (never with a secret).
    std::string Shown(const std::string& path) const { return FOrigin + path; }

    // Login: the request that checks the login, where a 403 refuses the
    // account too (elsewhere it refuses only the one request).
    [[noreturn]] void RaiseStatus(const TReply& reply, const std::string& what, bool login = false) const {
        // Example: "HTTP/1.1 403 Forbidden" is quoted as received; with no status line seen,
        // "status 403" is quoted.
        const std::string line = reply.StatusLine.empty() ? "status " + std::to_string(reply.Status)
                                                          : Printable(reply.StatusLine);
        if (reply.Status == 401 && FTarget.Scheme == rsDAV) {
            long avail = 0;
            curl_easy_getinfo(FCurl.get(), CURLINFO_HTTPAUTH_AVAIL, &avail);
            if (!(avail & CURLAUTH_DIGEST))
                throw ERemoteAuthError(
                    "The WebDAV server wants the password in the clear (Basic login without TLS); "
                    "it was not sent. Use davs:// or https://.");
        }
        // A 401 always means a bad login; a 403 does only for the request made by Connect.
        if (reply.Status == 401 || (reply.Status == 403 && login))
            throw ERemoteAuthError(
                "The WebDAV server refused the user name or password (app passwords work for "
                "Nextcloud): " + line);
        if (reply.Status == 507)
            throw ERemoteNoSpace("the server has no room for the backup (507 Insufficient Storage)");
        // Redirects are not followed (FOLLOWLOCATION is off), so they reach here.
        // CURLINFO_REDIRECT_URL gives the Location target for the message.
        if (reply.Status >= 300 && reply.Status < 400) {
            const char* to = nullptr;
            curl_easy_getinfo(FCurl.get(), CURLINFO_REDIRECT_URL, &to);
            throw EIdException("Could not " + what + ": the WebDAV server redirects (" + line + ")" +
                               (to ? " to " + Printable(to) : std::string()) +
                               "; give the URL it redirects to.");
        }
        throw EIdException("Could not " + what + ": the WebDAV server answered " + line + ".");
    }

    // Every PROPFIND sends the same body and differs only in path and Depth.
    TReply Propfind(const std::string& path, const char* depth) {
        TRequest req;
        req.Method = "PROPFIND";
        req.Path = path;
        req.Headers = {std::string("Depth: ") + depth, "Content-Type: application/xml; charset=utf-8"};
        req.Body = kPropfindBody;
        return Perform(req);
    }

    // The options every request shares; set again before each one, since
    // the previous request's method and callbacks must not leak into it.
    void CommonOptions(CURL* c) {
        // NOSIGNAL keeps curl from using signals for timeouts, which matters in a multi-threaded
        // process. The low-speed limit applies only when both of its values are positive.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(FOptions.ConnectTimeoutMs));
        if (FOptions.LowSpeedBytes > 0 && FOptions.LowSpeedSeconds > 0) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(FOptions.LowSpeedBytes));
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(FOptions.LowSpeedSeconds));
        }
        // A 3xx is returned to the caller as a status, and RaiseStatus turns it into a message.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // HTTP/1.1 on one connection: an HTTP/2 server that answers a
        // request before reading its body resets the stream, and curl
        // takes that for a failure of the request (rclone does, on a 404).
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // Only the target's own scheme is allowed, so a davs store can never fall back to plain
        // http.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, FTarget.Scheme == rsDAVS ? "https" : "http");
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "corvaline");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, FErrorBuffer);
        // The progress callback must be on for every request: XferInfo is where aborts and the
        // idle timeout take effect, even when no progress is reported.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TDavStore::XferInfo);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &TDavStore::OpenSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &TDavStore::CloseSocket);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TDavStore::HeaderLine);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TDavStore::WriteBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // Without a user, no credentials and no HTTPAUTH are set, so curl sends none.
        if (!FTarget.User.empty()) {
            curl_easy_setopt(c, CURLOPT_USERNAME, FTarget.User.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, FOptions.Password.c_str());
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, FAuth);
        }
        if (FTarget.Scheme == rsDAVS) TlsOptions(c);
    }

    // Certificates: the system's trust or CAFile; a pin replaces the trust.
    // The handshake's own check (VerifyCertificate) records what the server
    // showed and refuses a wrong certificate before any request is sent.
    void TlsOptions(CURL* c) {
        // Without a pin, curl checks both the chain and the host name (2 means the name must
        // match). With any pin, both checks are off: a key pin is enforced by curl's
        // PINNEDPUBLICKEY, a fingerprint pin by VerifyCertificate.
        const std::string& pin = FOptions.Pinned;
        const bool keyPin = pin.rfind("sha256//", 0) == 0;
        if (!FOptions.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FOptions.CAFile.c_str());
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, pin.empty() ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, pin.empty() ? 2L : 0L);
        if (keyPin) curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
        // The context callback runs whenever curl sets up TLS for a new connection.
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &TDavStore::SslContext);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, this);
    }

    // Clears everything a previous request may have set on the shared handle. An INFILESIZE of -1
    // means unknown size, and nulling CUSTOMREQUEST brings back the verb implied by the other
    // options.
    void ResetRequestOptions(CURL* c) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // clears UPLOAD, NOBODY and POST
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, nullptr);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    }

    // Sends one request on the shared handle and returns its reply. A non-2xx status is not an
    // error here; callers judge it. A transport failure raises, and so does any exception a
    // callback stored.
    TReply Perform(TRequest& req) {
        if (FAborted) throw EIdAborted();
        CURL* c = FCurl.get();
        if (!c) throw EIdException("Not connected to the WebDAV server.");
        ResetRequestOptions(c);
        CommonOptions(c);
        const std::string url = FOrigin + req.Path;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());

        // The headers are copied so that adding "Expect:" leaves req unchanged.
        std::vector<std::string> headers = req.Headers;
        TSlist list;
        // Cleared first, so ReadUpload never follows a pointer left by an earlier request.
        FUpload = {};
        if (req.UploadFile) {
            // UPLOAD makes curl send a body. For PUT the verb stays as it is, and CUSTOMREQUEST
            // turns the in-memory case into PROPFIND.
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &TDavStore::ReadUpload);
            curl_easy_setopt(c, CURLOPT_READDATA, this);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &TDavStore::SeekUpload);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.UploadSize));
            FUpload.File = req.UploadFile;
        } else if (!req.Body.empty()) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &TDavStore::ReadUpload);
            curl_easy_setopt(c, CURLOPT_READDATA, this);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &TDavStore::SeekUpload);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, this);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
            FUpload.Memory = &req.Body;
            // A small body needs no permission to be sent.
            headers.push_back("Expect:");
        } else if (req.Head) {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        }
        if (!req.Method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
        // curl_slist_append returns the head of the list. Release then reset keeps one owner of
        // the head, and on a failed append the old list is still owned and freed by list.
        for (const std::string& h : headers) {
            curl_slist* l = curl_slist_append(list.get(), h.c_str());
            if (!l) throw EIdException("Out of memory.");
            (void)list.release();
            list.reset(l);
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

        // The per-request state the callbacks write; it must be reset before curl_easy_perform,
        // which runs them.
        FReply = {};
        FDownload = {};
        FDownload.Path = req.DownloadFile;
        FError = nullptr;
        FTimedOut = false;
        FProgress = req.Progress;
        FLastMoved = 0;
        FLastActivity = std::chrono::steady_clock::now();
        FErrorBuffer[0] = 0;
        FVerify = {};

        // Blocks until the request ends; every callback runs on this thread during the call.
        const CURLcode rc = curl_easy_perform(c);
        // FUpload points into req (the body string or the caller's FILE), which may not outlive
        // this call.
        FUpload = {};
        // curl's pointer to the header list is cleared before list frees it at return.
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
        // An exception stored by a callback takes precedence over curl's return code, which then
        // only says the callback stopped it.
        if (FError) {
            std::exception_ptr e = FError;
            FError = nullptr;
            std::rethrow_exception(e);
        }
        // Seen is set only when this request made a new TLS handshake.
        if (FVerify.Seen) {
            FFingerprint = FVerify.Fingerprint;
            if (!FVerify.Version.empty()) FSecurity = FVerify.Version;
        }
        // The status stays 0 when no response arrived.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &FReply.Status);
        // A server may refuse an upload early (507, 413) and hang up while
        // the body is still coming: its answer counts, not the broken send.
        const bool refusedEarly = (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) &&
                                  FReply.Status >= 400 && FReply.Status != 401;
        // Example: a large PUT that the server refuses with 413, hanging up mid-body, ends in
        // CURLE_SEND_ERROR with status 413. The 413 is returned, and Put reports it through
        // RaiseStatus.
        if (rc != CURLE_OK && !refusedEarly) RaiseCurl(rc);
        // Moving out leaves FReply empty until the next Perform resets it.
        return std::move(FReply);
    }

    [[noreturn]] void RaiseCurl(CURLcode rc) {
        // curl's error buffer is more specific than the generic text for the code, so it is
        // preferred when filled.
        const std::string detail = FErrorBuffer[0] ? FErrorBuffer : curl_easy_strerror(rc);
        // An abort or the store's own idle timeout explains the failure better than the curl code
        // they cause (callback aborted), so both are checked first.
        if (FAborted) throw EIdAborted();
        if (FTimedOut)
            throw EIdSocketError(10060, "Socket Error # 10060\r\nConnection timed out: the WebDAV "
                                        "server sent nothing for " +
                                            std::to_string(FOptions.ReadTimeoutMs) + " ms.");
        switch (rc) {
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CONNECT_ERROR:
                // A certificate error is reported only when a certificate was seen. A plain TLS
                // connect failure counts only when verification gave a reason, so other handshake
                // failures fall through to the generic message.
                if (FVerify.Seen && (rc != CURLE_SSL_CONNECT_ERROR || !FVerify.Reason.empty())) {
                    std::string reason = FVerify.Reason;
                    // With a key pin, curl's PINNEDPUBLICKEY rejects the key after the chain
                    // callback, which therefore recorded no reason.
                    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) reason = "not the pinned certificate";
                    if (reason.empty())
                        reason = detail.find("host name") != std::string::npos ? "host name mismatch"
                                                                               : Printable(detail);
                    // The fingerprint goes into the error as well; the last argument tells whether
                    // a pin was configured.
                    throw ERemoteIdentityError("The server's certificate was not accepted: " + reason +
                                                   " (SHA-256 fingerprint " + FVerify.Fingerprint + ")",
                                               FVerify.Fingerprint, !FOptions.Pinned.empty());
                }
                break;
            case CURLE_OPERATION_TIMEDOUT:
                // curl's low-speed abort shows up as a timeout whose message contains "too slow";
                // other timeouts, such as a slow connect, take the generic message.
                if (FOptions.LowSpeedBytes > 0 && FOptions.LowSpeedSeconds > 0 &&
                    detail.find("too slow") != std::string::npos)
                    throw EIdTransferTooSlow(FOptions.LowSpeedBytes, FOptions.LowSpeedSeconds);
                throw EIdSocketError(10060, "Socket Error # 10060\r\nConnection timed out (" +
                                                Printable(detail) + ").");
            case CURLE_PARTIAL_FILE:
                // Without an announced length there is nothing to compare against, so the generic
                // message is used.
                if (FDownload.Announced >= 0)
                    throw EIdFTPTransferIncomplete(FDownload.Count, FDownload.Announced);
                break;
            default: break;
        }
        throw EIdException("WebDAV request to " + FOrigin + " failed: " + Printable(detail));
    }

    // ---------------------------------------------------------- callbacks

    static size_t HeaderLine(char* data, size_t size, size_t n, void* user) {
        // curl calls this once per header line, and the line includes its CR LF.
        auto* self = static_cast<TDavStore*>(user);
        const size_t len = size * n;
        std::string line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Each response (a 401 before the real one, a 100 Continue) starts
        // with its status line.
        if (line.rfind("HTTP/", 0) == 0) {
            // A new status line means a new response: the body of an interim 401 page must not be
            // mixed into the final reply.
            self->FReply.StatusLine = line;
            self->FReply.Body.clear();
        }
        // Returning the full length tells curl the line was consumed; a shorter count would abort.
        return len;
    }

    static size_t WriteBody(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<TDavStore*>(user);
        const size_t len = size * n;
        try {
            long status = 0;
            // The status is read for every chunk, since this callback also receives the body of an
            // interim response.
            curl_easy_getinfo(self->FCurl.get(), CURLINFO_RESPONSE_CODE, &status);
            // Only a GET into a file with status 200 writes to disk. Example of the bound: with a
            // body already at 16 MiB minus 10 bytes, a 20-byte chunk raises.
            if (self->FDownload.Path.empty() || status != 200) {
                // A reply to read (PROPFIND) or an error page: in memory, bounded.
                if (self->FReply.Body.size() + len > kMaxReplyBytes)
                    throw EIdException("The WebDAV server's reply is larger than " +
                                       std::to_string(kMaxReplyBytes / (1024 * 1024)) + " MiB; refused.");
                self->FReply.Body.append(data, len);
                return len;
            }
            return self->WriteDownload(data, len);
        } catch (...) {
            // The exception is kept for Perform to rethrow. CURL_WRITEFUNC_ERROR makes curl stop
            // the transfer, so no C++ exception crosses curl's frames.
            self->FError = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
    }

    // Runs at the first body byte, or from Get for an empty body, which still gets its file and
    // size report.
    void StartDownload() {
        curl_off_t announced = -1;
        curl_easy_getinfo(FCurl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        FDownload.Announced = announced >= 0 ? static_cast<int64_t>(announced) : -1;
        FDownload.Began = true;
        if (OnDownloadSize) OnDownloadSize(FDownload.Announced);
        // A download whose announced length exceeds MaxDownloadSize is refused before any local
        // file is created.
        if (MaxDownloadSize > 0 && FDownload.Announced > MaxDownloadSize)
            throw EIdFTPTransferTooLarge(MaxDownloadSize, false);
        // The bound comes from the announced length when there is one, else from MaxDownloadSize:
        // 5000 announced gives 5000, none announced with MaxDownloadSize 1000000 gives 1000000,
        // and neither gives -1.
        FDownload.Limit = FDownload.Announced >= 0 ? FDownload.Announced
                          : MaxDownloadSize > 0    ? MaxDownloadSize
                                                   : -1;
        FDownload.File.reset(std::fopen(FDownload.Path.c_str(), "wb"));
        if (!FDownload.File)
            throw EIdException("Cannot write " + FDownload.Path + ": " + std::strerror(errno));
        // With no announced length, the total reported is 0.
        if (OnWorkBegin) OnWorkBegin(wmRead, std::max<int64_t>(FDownload.Announced, 0));
    }

    size_t WriteDownload(const char* data, size_t len) {
        if (!FDownload.Began) StartDownload();
        const int64_t n = static_cast<int64_t>(len);
        // Checked before writing, so the file never grows past the bound. With Limit 1000, Count
        // 900 and a 200-byte chunk, it raises with 900 bytes on disk. The second argument tells
        // whether the bound came from the server's length.
        if (FDownload.Limit >= 0 && FDownload.Count + n > FDownload.Limit)
            throw EIdFTPTransferTooLarge(FDownload.Limit, FDownload.Announced >= 0);
        if (std::fwrite(data, 1, len, FDownload.File.get()) != len)
            throw EIdException("Cannot write " + FDownload.Path + ": " + std::strerror(errno));
        // Progress reports the cumulative count, not the chunk size.
        FDownload.Count += n;
        if (OnWork) OnWork(wmRead, FDownload.Count);
        return len;
    }

    // Supplies the request body, from memory or from the file.
    static size_t ReadUpload(char* buffer, size_t size, size_t n, void* user) {
        auto* self = static_cast<TDavStore*>(user);
        const size_t want = size * n;
        if (self->FUpload.Memory) {
            const std::string& body = *self->FUpload.Memory;
            // Copies what is left after Offset, up to the size curl asked for; an Offset past the
            // end (after a seek) gives 0, which ends the body.
            const size_t k = std::min(want, body.size() - std::min(body.size(), self->FUpload.Offset));
            std::memcpy(buffer, body.data() + self->FUpload.Offset, k);
            self->FUpload.Offset += k;
            return k;
        }
        // A short read at end of file returns 0 and ends the body; only 0 together with a stream
        // error aborts.
        const size_t k = std::fread(buffer, 1, want, self->FUpload.File);
        if (k == 0 && std::ferror(self->FUpload.File)) {
            self->FError = std::make_exception_ptr(
                EIdException(std::string("Cannot read the file to upload: ") + std::strerror(errno)));
            return CURL_READFUNC_ABORT;
        }
        return k;
    }

    // curl seeks when it must send the body again on the same request, as after an authentication
    // challenge. Only absolute positions are supported, and CANTSEEK lets curl try another way.
    static int SeekUpload(void* user, curl_off_t offset, int origin) {
        auto* self = static_cast<TDavStore*>(user);
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        if (self->FUpload.Memory) {
            // The offset is stored without a bound check; ReadUpload clamps it.
            self->FUpload.Offset = static_cast<size_t>(offset);
            return CURL_SEEKFUNC_OK;
        }
        return self->FUpload.File && ::fseeko(self->FUpload.File, static_cast<off_t>(offset), SEEK_SET) == 0
                   ? CURL_SEEKFUNC_OK
                   : CURL_SEEKFUNC_FAIL;
    }

    // Runs while a transfer is active. Any nonzero return makes curl abort the request, and
    // RaiseCurl then tells the cause from FAborted, FTimedOut or FError.
    static int XferInfo(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<TDavStore*>(user);
        if (self->FAborted) return 1;
        const auto now = std::chrono::steady_clock::now();
        // Down and up counts are summed, so movement in either direction counts as activity.
        const int64_t moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow);
        if (moved != self->FLastMoved) {
            self->FLastMoved = moved;
            self->FLastActivity = now;
            // Only file uploads report here; downloads report from WriteDownload as bytes are
            // written.
            if (self->FProgress && self->FUpload.File && self->OnWork) {
                try {
                    self->OnWork(wmWrite, static_cast<int64_t>(ulnow));
                } catch (...) {
                    self->FError = std::current_exception();
                    return 1;
                }
            }
        } else if (self->FOptions.ReadTimeoutMs > 0 &&
                   now - self->FLastActivity > std::chrono::milliseconds(self->FOptions.ReadTimeoutMs)) {
            // Example: with ReadTimeoutMs 30000, more than 30 s without a new byte in either
            // direction ends the request.
            self->FTimedOut = true;
            return 1;
        }
        return 0;
    }

    // Opens every socket for curl, so the current one is known to Abort.
    static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
        auto* self = static_cast<TDavStore*>(user);
        // SOCK_CLOEXEC keeps the socket out of programs this process starts with exec.
        const int s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (s < 0) return CURL_SOCKET_BAD;
        std::lock_guard<std::mutex> lock(self->FSocketLock);
        self->FSocket = s;
        // An abort that came before the socket existed still takes effect: the socket is shut down
        // at once, so connecting fails.
        if (self->FAborted) ::shutdown(s, SHUT_RDWR);
        return s;
    }

    // FSocket is cleared only when it names this socket, so closing another one curl opened leaves
    // the record intact.
    static int CloseSocket(void* user, curl_socket_t s) {
        auto* self = static_cast<TDavStore*>(user);
        std::lock_guard<std::mutex> lock(self->FSocketLock);
        if (self->FSocket == s) self->FSocket = -1;
        return ::close(s);
    }

    static CURLcode SslContext(CURL*, void* sslctx, void* user) {
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        auto* self = static_cast<TDavStore*>(user);
        // VerifyCertificate replaces OpenSSL's own chain verification for this context.
        SSL_CTX_set_cert_verify_callback(ctx, &TDavStore::VerifyCertificate, self);
        // A pinned certificate is judged here alone: a mismatch must end
        // the handshake (curl's own check is off for pins).
        if (!self->FPinnedCert.empty()) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return CURLE_OK;
    }

    // The whole chain check of the handshake: what curl would check, plus a
    // record of the certificate for messages and pins.
    static int VerifyCertificate(X509_STORE_CTX* store, void* user) {
        auto* self = static_cast<TDavStore*>(user);
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        self->FVerify.Seen = true;
        // The fingerprint is recorded before any decision, so a rejected certificate can still be
        // named in the error.
        self->FVerify.Fingerprint = IdCertificateFingerprint(leaf);
        // The SSL object is found through the store's ex_data slot, which gives the negotiated
        // version for Security().
        if (auto* ssl = static_cast<SSL*>(
                X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())))
            self->FVerify.Version = TlsVersionName(SSL_version(ssl));
        // A fingerprint pin alone decides, replacing the chain check: an exact match of the
        // normalized fingerprint is accepted, anything else refused.
        if (!self->FPinnedCert.empty()) {
            if (self->FVerify.Fingerprint == self->FPinnedCert) return 1;
            self->FVerify.Reason = "not the pinned certificate";
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        // Without a fingerprint pin, the ordinary chain check runs and its failure reason is
        // recorded. With a key pin curl's peer check is off, and SSL_VERIFY_NONE lets the
        // handshake continue despite a 0 here.
        const int ok = X509_verify_cert(store);
        if (ok != 1) self->FVerify.Reason = IdVerifyReason(X509_STORE_CTX_get_error(store));
        return ok == 1 ? 1 : 0;
    }

    // Only one source is set per request: File for Put, Memory for a PROPFIND body.
    struct TUpload {
        FILE* File = nullptr;
        const std::string* Memory = nullptr;
        size_t Offset = 0;
    };
    // What the handshake's certificate check saw in the current request.
    struct TVerify {
        bool Seen = false;
        std::string Fingerprint, Version, Reason;
    };

    // The store keeps its own copies of target and options, so the caller's objects need not
    // outlive it.
    TRemoteTarget FTarget;
    TRemoteOptions FOptions;
    std::string FOrigin;      // https://HOST:PORT
    TReply FLastReply;        // the last MOVE or COPY
    std::string FFolderPath;  // the folder, encoded, with "/" at both ends
    std::string FPinnedCert;  // a certificate pin in "AB:CD:..." form
    long FAuth = CURLAUTH_BASIC | CURLAUTH_DIGEST;
    std::unique_ptr<CURL, TCurlFree> FCurl;
    bool FConnected = false;
    std::string FSecurity;
    std::string FFingerprint;
    // Atomic because Abort may run on another thread while a request runs.
    std::atomic<bool> FAborted{false};
    std::mutex FSocketLock;
    // The socket of the current connection, or -1. Guarded by FSocketLock because Abort reads it
    // from another thread.
    int FSocket = -1;

    // The request under way.
    TReply FReply;
    // These fields are written by the callbacks, reset by Perform before each request and read
    // after it.
    TDownload FDownload;
    TUpload FUpload;
    TVerify FVerify;
    std::exception_ptr FError;
    bool FTimedOut = false;
    bool FProgress = false;
    // FLastMoved and FLastActivity let XferInfo measure idle time between progress calls.
    int64_t FLastMoved = 0;
    std::chrono::steady_clock::time_point FLastActivity;
    // curl writes its error text here; CURL_ERROR_SIZE is the size curl needs.
    char FErrorBuffer[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Checks the target and options before any store exists; the constructor itself does no network
// work.
std::unique_ptr<IRemoteStore> MakeDavStore(const TRemoteTarget& Target, const TRemoteOptions& Options) {
    if (Target.Scheme != rsDAVS && Target.Scheme != rsDAV)
        throw EIdException("Not a WebDAV target: " + Target.Url);
    // Plain HTTP needs explicit consent, given through AllowInsecure.
    if (Target.Scheme == rsDAV && !Options.AllowInsecure)
        throw EIdException("WebDAV without TLS (dav:// or http://) sends the backup unprotected; use "
                           "davs:// or https://, or allow an insecure connection explicitly.");
    if (Target.Host.empty()) throw EIdException("The WebDAV URL names no server.");
    // A pin that is neither form would turn every check off: refuse it.
    if (!Options.Pinned.empty() && Options.Pinned.rfind("sha256//", 0) != 0 &&
        IdNormalizeFingerprint(Options.Pinned).empty())
        throw EIdException("The pinned certificate is neither a SHA-256 fingerprint (AB:CD:...) nor a "
                           "public key pin (sha256//BASE64).");
    // The returned store is not yet connected; Connect must come before any transfer.
    return std::make_unique<TDavStore>(Target, Options);
}

}  // namespace corvaline
