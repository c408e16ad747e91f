// Times nothing itself: one WebDAV upload or download through the store,
// for bench/jobs_dav.py to time as a whole process beside curl (until the
// command line takes davs:// targets).
//
//   dav_bench put LOCAL NAME --port N --user U --password-file F --cacert CA
//   dav_bench get NAME LOCAL --port N --user U --password-file F --cacert CA
//
// The upload goes to NAME.part, is size-checked and renamed to NAME, as the
// backup command does; the download is checked against the size announced.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "net/RemoteStore.h"

using namespace corvaline;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: dav_bench put LOCAL NAME | get NAME LOCAL --port N --user U "
                     "--password-file F --cacert CA\n";
        return 2;
    }
    const std::string verb = argv[1], a = argv[2], b = argv[3];
    TRemoteTarget target;
    target.Scheme = rsDAVS;
    target.Host = "localhost";
    target.Folder = "/";
    TRemoteOptions options;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") target.Port = std::atoi(v.c_str());
        else if (k == "--user") target.User = v;
        else if (k == "--cacert") options.CAFile = v;
        else if (k == "--host") target.Host = v;
        else if (k == "--folder") target.Folder = v;
        else if (k == "--password-file") {
            std::ifstream f(v);
            std::getline(f, options.Password);
        }
    }
    target.Url = "davs://" + target.Host + ":" + std::to_string(target.Port) + target.Folder;
    try {
        auto store = MakeDavStore(target, options);
        store->Connect();
        if (verb == "put") {
            const std::string part = b + ".part";
            store->Put(a, part);
            std::ifstream f(a, std::ios::binary | std::ios::ate);
            const int64_t size = static_cast<int64_t>(f.tellg());
            if (store->Size(part) != size) throw EIdException("size check failed");
            store->Rename(part, b);
        } else if (verb == "get") {
            store->Get(a, b);
        } else {
            std::cerr << "dav_bench: unknown verb " << verb << "\n";
            return 2;
        }
        store->Disconnect();
    } catch (const std::exception& e) {
        std::cerr << "dav_bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
