// The SFTP store (placeholder until the protocol is built).
#include "net/RemoteStore.h"

namespace corvaline {

std::unique_ptr<IRemoteStore> MakeSftpStore(const TRemoteTarget&, const TRemoteOptions&) {
    throw EIdException("SFTP targets are not supported by this build.");
}

}  // namespace corvaline
