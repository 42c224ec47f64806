// The launcher against its peers, in the same run, on loopback in temporary
// installations (each with its own name server and launcher).
//
//   ServerStart  a database server started through the launcher
//                ("startDatabase") until it answers "isReady", against the
//                same program started directly and polled the same way. The
//                program is the database server of the build tree (each
//                start makes a new database), installed as bin/Quorvale.
//   Move100MB    a 100 MB database moved from one launcher to another (and
//                back, alternately), against libarchive writing the same tree
//                to memory, reading it back onto the disk, plus a raw TCP
//                transfer of the archive's bytes over loopback; "ratio_synced"
//                adds to the peer the fsync of what it unpacked, which a move
//                does before the source removes its copy; "ratio_median" is
//                the median of the rounds' own ratios (against the peer
//                without the fsync).
#include "LauncherInstallation.h"
#include "launcher/QvstarterComm.h"
#include "net/NetConnection.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>


namespace fs = std::filesystem;
using namespace qv;
using namespace qvbench;

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, const char* ours, double a, const char* peer, double b) {
    double n = static_cast<double>(state.iterations());
    state.counters[std::string(ours) + "_ms"] = a / n * 1e3;
    state.counters[std::string(peer) + "_ms"] = b / n * 1e3;
    state.counters["ratio"] = a / b;
}

bool serverReady(const std::string& name) {
    auto c = make<NetConnection>();
    if (!c->connectToServer(name, "*")) return false;
    std::optional<Dictionary> r = c->sendDictionary({{"action", "isReady"}});
    c->invalidate();
    return r && r->textOr("result") == "succeed";
}

bool waitReady(const std::string& name) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (!serverReady(name)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

void ServerStart(benchmark::State& state) {
    Installation host;
    host.becomeCurrent();
    if (!host.comm) return state.SkipWithError("launcher did not start");
    // The name server is the launcher's only child so far.
    std::vector<pid_t> before = childrenOf(host.launcher);
    double launched = 0, direct = 0;
    int serial = 0;
    for (auto _ : state) {
        const std::string number = std::to_string(++serial);
        const std::string viaLauncher = std::string("l").append(number);
        const std::string straight = std::string("d").append(number);
        Clock::time_point a = Clock::now();
        bool ok = host.comm->startDatabase(viaLauncher, "", "", "") && waitReady(viaLauncher);
        Clock::time_point b = Clock::now();
        pid_t pid = spawn(host.root + "/bin/Quorvale", {straight}, host.env, host.root);
        ok = ok && pid > 0 && waitReady(straight);
        Clock::time_point c = Clock::now();
        if (!ok) state.SkipWithError("a server did not answer");
        launched += seconds(b - a);
        direct += seconds(c - b);
        stop(pid);
        for (pid_t child : childrenOf(host.launcher)) {
            if (std::find(before.begin(), before.end(), child) == before.end()) stop(child);
        }
    }
    report(state, "launcher", launched, "direct", direct);
}
BENCHMARK(ServerStart)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- move

constexpr size_t kFileBytes = 10u << 20;
constexpr int kFiles = 10;

void makeDatabase(const std::string& dir) {
    fs::create_directories(dir + "/index");
    std::string block(kFileBytes, '\0');
    uint64_t x = 88172645463325252ull;
    for (int f = 0; f < kFiles; ++f) {
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        std::ofstream(dir + (f % 2 ? "/index/f" : "/f") + std::to_string(f), std::ios::binary) << block;
    }
}

la_ssize_t appendTo(archive*, void* out, const void* bytes, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), n);
    return static_cast<la_ssize_t>(n);
}

// Plain libarchive: the tree to a tar in memory.
std::string peerPack(const std::string& databases, const std::string& member) {
    std::string out;
    out.reserve(kFiles * kFileBytes + (1 << 20));
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, appendTo, nullptr);
    std::vector<char> buffer(1 << 20);
    std::vector<std::string> paths{member};
    for (auto& e : fs::recursive_directory_iterator(databases + "/" + member))
        paths.push_back(fs::relative(e.path(), databases).string());
    for (const std::string& p : paths) {
        const std::string full = databases + "/" + p;
        struct stat st;
        ::lstat(full.c_str(), &st);
        archive_entry* e = archive_entry_new();
        archive_entry_copy_stat(e, &st);
        archive_entry_set_pathname(e, p.c_str());
        archive_write_header(a, e);
        if (S_ISREG(st.st_mode)) {
            int fd = ::open(full.c_str(), O_RDONLY);
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) archive_write_data(a, buffer.data(), n);
            ::close(fd);
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// Plain libarchive: the tar back onto the disk below dir.
void peerUnpack(const std::string& bytes, const std::string& dir) {
    archive* in = archive_read_new();
    archive_read_support_format_tar(in);
    archive_read_open_memory(in, bytes.data(), bytes.size());
    archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    archive_entry* e;
    while (archive_read_next_header(in, &e) == ARCHIVE_OK) {
        archive_entry_set_pathname(e, (dir + "/" + archive_entry_pathname(e)).c_str());
        archive_write_header(out, e);
        const void* block;
        size_t size;
        la_int64_t offset;
        while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK)
            archive_write_data_block(out, block, size, offset);
        archive_write_finish_entry(out);
    }
    archive_read_free(in);
    archive_write_close(out);
    archive_write_free(out);
}

// The bytes through a loopback TCP connection to a reader that takes them all.
void rawTransfer(const std::string& bytes) {
    sockaddr_in a;
    int listener = loopbackSocket(&a, true);
    std::thread reader([listener, total = bytes.size()] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::string got;
        got.resize(total);
        size_t at = 0;
        while (at < total) {
            ssize_t n = ::read(fd, got.data() + at, total - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        char ack = 1;
        (void)!::write(fd, &ack, 1);
        ::close(fd);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    char ack;
    (void)!::read(fd, &ack, 1);
    ::close(fd);
    reader.join();
    ::close(listener);
}

// fsync of every file and directory below dir, as the destination of a
// move does before it answers.
void syncTree(const std::string& dir) {
    std::vector<std::string> paths{dir};
    for (auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path().string());
    for (const std::string& p : paths) {
        int fd = ::open(p.c_str(), O_RDONLY);
        ::fsync(fd);
        ::close(fd);
    }
}

void Move100MB(benchmark::State& state) {
    Installation a, b;
    if (!a.comm || !b.comm) return state.SkipWithError("launchers did not start");
    a.becomeCurrent();
    makeDatabase(a.root + "/Databases/m.db");
    // Its writing done before the clock runs, so the disk's work on it
    // weighs on neither side.
    syncTree(a.root + "/Databases/m.db");
    const std::string scratch = a.root + "/peer";
    Installation* from = &a;
    Installation* to = &b;
    double moved = 0, peer = 0, peerSync = 0;
    // Each round's own ratio: a round now and then stalls in the kernel's
    // page allocation (on either side alike), which moves a mean of a few
    // rounds far more than it moves their median.
    std::vector<double> rounds;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        if (!from->comm->moveDatabase("m", "", to->address, "")) return state.SkipWithError("move failed");
        Clock::time_point t1 = Clock::now();
        std::string bytes = peerPack(to->root + "/Databases", "m.db");
        rawTransfer(bytes);
        fs::create_directories(scratch);
        peerUnpack(bytes, scratch);
        Clock::time_point t2 = Clock::now();
        syncTree(scratch);
        Clock::time_point t3 = Clock::now();
        moved += seconds(t1 - t0);
        peer += seconds(t2 - t1);
        peerSync += seconds(t3 - t2);
        rounds.push_back(seconds(t1 - t0) / seconds(t2 - t1));
        fs::remove_all(scratch);
        std::swap(from, to);
    }
    report(state, "move", moved, "peer", peer);
    // Against the peer that also puts its copy on the disk, as a move must
    // before the source removes its own.
    state.counters["peer_synced_ms"] = (peer + peerSync) / static_cast<double>(state.iterations()) * 1e3;
    state.counters["ratio_synced"] = moved / (peer + peerSync);
    std::sort(rounds.begin(), rounds.end());
    if (!rounds.empty())
        state.counters["ratio_median"] = (rounds[(rounds.size() - 1) / 2] + rounds[rounds.size() / 2]) / 2;
}
BENCHMARK(Move100MB)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
