// Small recording stand-ins of the application's panels for the tests of
// the host preferences, the start-up checks and the script runner.
#pragma once

#include "manager/Alerts.h"
#include "manager/DatabaseDescriptor.h"
#include "manager/ManagerPorts.h"
#include "manager/RealPorts.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

// Answers every alert with its chosen button (the default when none was
// chosen) and records which were shown, with their messages.
class RecordingAlerts : public qv::AlertSink {
public:
    int show(qv::AlertId id, const std::string& message) override {
        shown.push_back(id);
        messages.push_back(message);
        auto it = answers.find(id);
        return it == answers.end() ? 0 : it->second;
    }
    std::vector<qv::AlertId> shown;
    std::vector<std::string> messages;
    std::map<qv::AlertId, int> answers;
};

// The host-password panel: answers what the test typed (nothing: cancelled)
// and counts how often it was asked.
class TypedPasswordPanel : public qv::HostPasswordPanel {
public:
    std::optional<std::string> ask(const std::string&) override {
        ++asked;
        return typed;
    }
    std::optional<std::string> typed;
    int asked = 0;
};

// The application's services over the real launchers and servers, with
// the recording alerts and the typed password panel; every host name
// reaches 127.0.0.1, where the test installation's launcher listens.
struct LocalServices {
    LocalServices() {
        services.wire(launchers, servers, alerts, panel, clock, passwords);
        services.ipAddressForHost = [](const std::string&) { return std::string("127.0.0.1"); };
    }
    LocalServices(const LocalServices&) = delete;
    LocalServices& operator=(const LocalServices&) = delete;

    qv::QvstarterOpener launchers;
    qv::NetServerLinks servers;
    qv::SteadyClock clock;
    RecordingAlerts alerts;
    TypedPasswordPanel panel;
    qv::PasswordCache passwords;
    qv::ManagerServices services;
};

} // namespace qvtest
