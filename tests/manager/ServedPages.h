// What the tests of the users, permissions and data pages share: a database
// served in process and found through the name server, statements run on a
// client connection, and alerts recorded with their texts.
#pragma once

#include "client/Quorvale.h"
#include "manager/Alerts.h"
#include "server/ServerFixture.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

class RecordedAlerts : public qv::AlertSink {
public:
    int show(qv::AlertId id, const std::string& message) override {
        shown.emplace_back(id, message);
        return answer;
    }
    std::vector<std::pair<qv::AlertId, std::string>> shown;
    int answer = 0;
};

class ServedPages : public Served {
protected:
    bool useNameServer() override { return true; }
    static bool run(qv::QuorvaleAdvancedConnection& c, const std::string& sql) {
        c.clearCommands();
        c.makeCommand(sql.c_str());
        return c.executeCommand();
    }
    // The rows a query returns; SIZE_MAX when it failed.
    static size_t count(qv::QuorvaleAdvancedConnection& c, const std::string& sql) {
        if (!run(c, sql)) return SIZE_MAX;
        return c.fetchResults().size();
    }
    static qv::Ref<qv::QuorvaleAdvancedConnection> connection(const char* login = "admin", const char* password = "") {
        auto c = qv::make<qv::QuorvaleAdvancedConnection>();
        EXPECT_TRUE(c->connectToDatabase(kDatabase, "*", login, password, nullptr)) << login;
        return c;
    }
};

} // namespace qvtest
