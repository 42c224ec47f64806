// One logged-in client of a database server, as far as the server-wide
// services need it: the client message that statement errors leave for it,
// and its mark as the holder of the exclusive schema lock.
//
// The storage engine completes this class with the client's identity, row
// locks, write-lock requests, transaction and bound executor; it keeps the
// operations below as they are.
#pragma once

#include "core/QVObject.h"

namespace qv {

class ClientConn : public QVObject {
public:
    ClientConn() = default;

    // The client message: the last message for this client, its first 149
    // characters kept. NULL reads as the empty text.
    void setMessage(const char* text);
    const char* message() const noexcept { return message_; }

    // Whether this connection holds the exclusive schema lock. Only the
    // schema lock sets it; it is read and written by the one thread that
    // runs this client's statement.
    void setChangeSchema(bool changing) noexcept { isChangingSchema_ = changing; }
    bool isChangingSchema() const noexcept { return isChangingSchema_; }

private:
    char message_[150] = "";
    bool isChangingSchema_ = false;
};

} // namespace qv
