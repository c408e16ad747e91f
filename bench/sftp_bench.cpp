// One SFTP transfer through the SFTP store, timed from outside (bench/compare's
// `sftp` job runs it beside the `sftp` client):
//
//   sftp_bench put|get PORT FOLDER IDENTITY KNOWN_HOSTS LOCAL NAME
//
// Connects to 127.0.0.1:PORT as the current user with the key file
// IDENTITY, checks the host key against KNOWN_HOSTS, and uploads LOCAL as
// FOLDER/NAME (put) or downloads FOLDER/NAME into LOCAL (get). Exit status
// 0 on success, 1 with the error on standard error otherwise.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/RemoteStore.h"

int main(int argc, char** argv) {
    using namespace corvaline;
    if (argc != 8) {
        std::fprintf(stderr, "usage: sftp_bench put|get PORT FOLDER IDENTITY KNOWN_HOSTS LOCAL NAME\n");
        return 2;
    }
    const std::string mode = argv[1];
    TRemoteTarget target;
    target.Scheme = rsSFTP;
    const passwd* me = ::getpwuid(::geteuid());
    target.User = me ? me->pw_name : "root";
    target.Host = "127.0.0.1";
    target.Port = std::atoi(argv[2]);
    target.Folder = argv[3];
    if (target.Folder.empty() || target.Folder.back() != '/') target.Folder += '/';
    target.Url = "sftp://" + target.User + "@127.0.0.1:" + argv[2] + target.Folder;
    TRemoteOptions options;
    options.UseAgent = false;
    options.IdentityFiles = {argv[4]};
    options.KnownHostsFile = argv[5];
    try {
        auto store = MakeSftpStore(target, options);
        store->Connect();
        if (mode == "put")
            store->Put(argv[6], argv[7]);
        else if (mode == "get")
            store->Get(argv[7], argv[6]);
        else
            throw EIdException("unknown mode " + mode);
        store->Disconnect();
    } catch (const EIdException& e) {
        std::fprintf(stderr, "sftp_bench: %s\n", e.Message.c_str());
        return 1;
    }
    return 0;
}
