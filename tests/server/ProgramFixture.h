// The real programs in a temporary installation with free ports: its own
// name server and Quorvale processes started from the build tree, stopped by
// process id; the message log read back.
#pragma once

#include "net/NetConnection.h"
#include "net/NetTestSupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class WithNameServer : public ::testing::Test {
protected:
    void SetUp() override {
        nameserver_ = std::make_unique<Program>(programPath("nameserver"), std::vector<std::string>{},
                                                install.root.file("nameserver.out"));
        ASSERT_GT(nameserver_->pid(), 0);
        ASSERT_TRUE(eventually([] { return qv::NetConnection::nameserver() != nullptr; }, 30));
    }
    // `Quorvale db`, its output in out (default "<db>.out").
    std::unique_ptr<Program> server(const std::string& db, const std::string& out = "") {
        return std::make_unique<Program>(programPath("Quorvale"), std::vector<std::string>{db},
                                         install.root.file(out.empty() ? db + ".out" : out));
    }
    std::string messages(const std::string& db) { return readFile(install.root.file("logs/" + db + ".xqlog")); }
    // How often text stands in the message log of db.
    size_t count(const std::string& db, const std::string& text) {
        const std::string log = messages(db);
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool waitMessage(const std::string& db, const std::string& text, size_t times = 1) {
        return eventually([&] { return count(db, text) >= times; }, 30);
    }

    Installation install;
    std::unique_ptr<Program> nameserver_;
};

} // namespace qvtest
