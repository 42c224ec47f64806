#include "core/ReplicationChannel.h"
#include "core/Numbers.h"

#include <cstdio>

namespace qv {

ReplicationChannel* ReplicationChannel::replicator() {
    // Never destroyed: request threads may still call it while the process ends.
    static ReplicationChannel* channel = new ReplicationChannel;
    return channel;
}

void ReplicationChannel::setReplicationConnection(Ref<Connection> connection) {
    Ref<Connection> previous;
    {
        std::lock_guard guard(syncThread_);
        previous = std::move(replicationConnection_);
        replicationConnection_ = std::move(connection);
    }
    // The previous connection goes outside the lock: its release may take
    // locks of the network layer.
}

bool ReplicationChannel::hasReplicationConnection() {
    std::lock_guard guard(syncThread_);
    return static_cast<bool>(replicationConnection_);
}

int64_t ReplicationChannel::generateKey(int64_t rowId) {
    std::lock_guard guard(syncThread_);
    if (!replicationConnection_) return rowId;
    if (!replicationConnection_->isConnected()) {
        std::fputs("ERROR: could not distribute key value\n", stdout);
        std::fflush(stdout);
        return rowId;
    }
    char text[kLongLongTextSize];
    Dictionary request{{"action", Value("generateKey")}, {"keyValue", Value(lltoa(rowId, text))}};
    std::optional<Dictionary> reply = replicationConnection_->sendDictionary(request);
    if (!reply) return rowId;
    const std::string* keyValue = reply->text("keyValue");
    if (!keyValue || keyValue->empty()) return rowId;
    return qv::atoll(keyValue->c_str());
}

} // namespace qv
