// The installation directory of one test server process: QV_ROOT set to a
// fresh directory with its logs directory, the database "shop", and aborts
// without their pause.
#pragma once

#include "core/ServerMessagesInternal.h"
#include "core/ServerObject.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvtest {

class ServerTestRoot {
public:
    ServerTestRoot() {
        ::setenv("QV_ROOT", root.path().c_str(), 1);
        std::filesystem::create_directory(root.file("logs"));
        qv::ServerObject::setDatabaseName("shop");
        qv::testhooks::setAbortPause(0);
    }
    std::string messageLog() const { return readFile(root.file("logs/shop.xqlog")); }

    TempDir root;
};

} // namespace qvtest
