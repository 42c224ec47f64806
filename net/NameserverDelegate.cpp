#include "net/NameserverDelegate.h"

#include "core/Environment.h"
#include "core/Paths.h"
#include "core/Process.h"
#include "net/NetConnection.h"
#include "net/Socket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv {

namespace {

// The name-server program: beside the running program when it is there (a
// build tree), else in the installation's bin directory.
std::string nameServerProgram() {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.resize(dir.rfind('/') + 1);
        std::string beside = dir + "nameserver";
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return std::string(QV_databasePath()) + "/bin/nameserver";
}

} // namespace

void NameserverDelegate::startNameServer() {
    pid_t pid = XQ_launch(nameServerProgram().c_str());
    if (pid < 0) return;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Callers ask at once whether a name server answers; give the new one
    // the moment it needs to listen, so they do not start another.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        int fd = net::connectTcp("", env::nameserverPort(), net::deadlineIn(0.2));
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (::kill(pid, 0) != 0) return; // it ended (and was reaped)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void NameserverDelegate::connectQvstarterHost() {
    Ref<NetConnection> ns = NetConnection::nameserver();
    if (!ns) return;
    std::string host = QV_hostName();
    ns->sendDictionary({{"action", "qvstarterConnectHost"},
                        {"hostName", host},
                        {"portHostAddress", NetConnection::ipAddressForHost(host)}});
}

} // namespace qv
