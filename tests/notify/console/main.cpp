// A stand-in for an administration console in the notification tests: it
// connects to a server with a callback, registers for notifications and
// prints every message it receives, one line each ("got " + text).
//
//   qv_testconsole NAME HOST GROUP          answers every notification
//   qv_testconsole NAME HOST GROUP silent   never answers one
#include "core/Message.h"
#include "net/NetConnection.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace qv;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Console : public NetDelegate {
public:
    explicit Console(bool silent) : silent_(silent) {}
    std::optional<Dictionary> deliverCommunication(const Dictionary& request, NetConnection*) override {
        if (request.textOr("action") != "notification") return Dictionary{};
        if (silent_) {
            say("silent");
            for (;;) ::pause();
        }
        const std::string* data = request.data("data");
        Message batch(data ? data->c_str() : "");
        std::string text;
        while (batch.nextString(text)) say("got " + text);
        return Dictionary{{"result", "succeed"}};
    }

private:
    bool silent_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: qv_testconsole NAME HOST GROUP [silent]\n");
        return 2;
    }
    auto console = make<Console>(argc > 4 && std::string(argv[4]) == "silent");
    auto connection = make<NetConnection>();
    if (!connection->connectToServer(argv[1], argv[2], console, nullptr, nullptr)) {
        say("no server");
        return 1;
    }
    std::optional<Dictionary> r =
        connection->sendDictionary({{"action", "call_notificationPort"}, {"group", argv[3]}});
    say("registered " + (r ? r->textOr("result") : std::string("(no answer)")));
    for (;;) ::pause();
}
