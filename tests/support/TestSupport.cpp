#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

TempDir::TempDir() {
    std::string base = std::filesystem::temp_directory_path().string() + "/qvtest.XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {
bool bindable(int type, int port) {
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
} // namespace

// Ports are drawn at random below the kernel's ephemeral range: a port taken
// from that range by bind(0) can be handed to another test's outgoing
// connection before the program under test binds it. A process never draws
// the same port twice.
int freePort() {
    static std::mutex lock;
    static std::set<int> drawn;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::lock_guard<std::mutex> hold(lock);
    std::uniform_int_distribution<int> pick(20000, 32699);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = pick(random);
        if (drawn.count(port)) continue;
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) {
            drawn.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

} // namespace qvtest
