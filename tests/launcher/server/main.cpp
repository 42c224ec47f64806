// Stands in for the database server program where a test needs a server
// that starts at once and makes no database (the administration
// application's window tests install it as "<installation>/bin/Quorvale").
// It does what the launcher relies on: takes the database name as its only
// argument, registers that name as its service through the network layer
// ("server already running" when the name is taken) and answers "isReady".
//
//   Quorvale NAME
//
// "describe" answers its working directory and argument count, so tests can
// see how the launcher started it.
#include "net/NetConnection.h"

#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace qv;

namespace {

class StandIn : public NetDelegate {
public:
    StandIn(std::string name, int argc) : name_(std::move(name)), argc_(argc) {}

    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        const std::string action = request.textOr("action");
        if (action == "isReady") return Dictionary{{"result", "succeed"}};
        if (action == "describe") {
            char cwd[PATH_MAX] = {};
            if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
            return Dictionary{{"cwd", cwd}, {"argc", std::to_string(argc_)}, {"name", name_}};
        }
        return std::nullopt;
    }

private:
    std::string name_;
    int argc_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: Quorvale [databasename]\n");
        return 0;
    }
    if (!NetConnection::runServerThreadForName(argv[1], make<StandIn>(argv[1], argc))) {
        std::printf("server already running\n");
        return 0;
    }
    for (;;) ::pause();
}
