// The WebDAV store (placeholder until the protocol is built).
#include "net/RemoteStore.h"

namespace corvaline {

std::unique_ptr<IRemoteStore> MakeDavStore(const TRemoteTarget&, const TRemoteOptions&) {
    throw EIdException("WebDAV targets are not supported by this build.");
}

}  // namespace corvaline
