// The directory operations of the launcher program on loopback: list, new,
// duplicate, rename and delete with their keys and broadcasts, the refusals
// (hostile names, a running server, a busy database), and the move of a
// database between two launchers, with nothing lost.
#include "LauncherFixture.h"
#include "TreeSupport.h"

#include "core/Process.h"
#include "launcher/DatabaseArchive.h"

#include <fcntl.h>
#include <future>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <map>

namespace fs = std::filesystem;
using namespace qv;
using namespace qvtest;

namespace {


void makeDatabase(const fs::path& dir, const std::string& seed) {
    fs::create_directories(dir / "index");
    writeFile(dir / "database.dbs", "log of " + seed + "\n");
    writeFile(dir / "index/indexlog", std::string("\0\1", 2) + seed);
}

class Directories : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& extraEnv = {}) {
        host.becomeCurrent();
        ASSERT_TRUE(host.start(extraEnv)) << host.launcher->output();
        comm = host.comm();
        ASSERT_TRUE(comm);
        ASSERT_TRUE(comm->setPasswordTo("pw", ""));
        notes.drain();
    }
    std::string refresh() const { return ":refreshhost:" + QV_hostName(); }
    std::string key(int n) const { return QV_hostName() + "_" + std::to_string(n); }

    Notifications notes;
    Host host{&notes};
    Ref<QvstarterComm> comm;
};

} // namespace

TEST_F(Directories, ListNewDuplicateRenameDelete) {
    makeDatabase(host.databases("/a.db"), "a");
    fs::create_directories(host.databases("/b.c.db"));
    fs::create_directories(host.databases("/x.db.tar"));
    start();

    std::optional<std::vector<DatabaseEntry>> list = comm->databaseListForHost();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], (DatabaseEntry{key(1), QV_hostName(), "a"}));
    EXPECT_EQ((*list)[1], (DatabaseEntry{key(2), QV_hostName(), "b"}));

    // New: the key counts on; a second one of the same name is listed twice
    // and leaves the directory as it is.
    EXPECT_EQ(comm->newDatabase("n", "pw"), key(3));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_TRUE(fs::is_directory(host.databases("/n.db")));
    writeFile(host.databases("/n.db/kept"), "kept");
    EXPECT_EQ(comm->newDatabase("n", "pw"), key(4));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_EQ(readFile(host.databases("/n.db/kept")), "kept");
    EXPECT_EQ(names(*comm->databaseListForHost()), (std::vector<std::string>{"a", "b", "n", "n"}));

    // Duplicate: a copy of the tree under a new entry; never onto an
    // existing directory.
    EXPECT_TRUE(comm->duplicateDatabase("a", "a2", "pw"));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_EQ(tree(host.databases("/a2.db")), tree(host.databases("/a.db")));
    EXPECT_FALSE(comm->duplicateDatabase("a", "n", "pw"));
    EXPECT_EQ(tree(host.databases("/n.db")), (std::map<std::string, std::string>{{"kept", "kept"}}));
    EXPECT_FALSE(comm->duplicateDatabase("missing", "m2", "pw"));
    EXPECT_FALSE(fs::exists(host.databases("/m2.db")));
    list = comm->databaseListForHost();
    ASSERT_EQ(list->size(), 5u);
    EXPECT_EQ(list->back(), (DatabaseEntry{key(5), QV_hostName(), "a2"}));

    // Rename keeps the key; never onto an existing name.
    EXPECT_TRUE(comm->renameDatabase("a2", "a3", "pw"));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_EQ(comm->databaseListForHost()->back(), (DatabaseEntry{key(5), QV_hostName(), "a3"}));
    EXPECT_FALSE(fs::exists(host.databases("/a2.db")));
    EXPECT_EQ(tree(host.databases("/a3.db")), tree(host.databases("/a.db")));
    fs::create_directories(host.databases("/empty.db"));
    EXPECT_FALSE(comm->renameDatabase("a3", "empty", "pw"));
    EXPECT_TRUE(fs::is_empty(host.databases("/empty.db")));
    EXPECT_EQ(tree(host.databases("/a3.db")), tree(host.databases("/a.db")));

    // Delete: the directory is gone; a directory without an entry goes too.
    EXPECT_TRUE(comm->deleteDatabase("a3", "pw"));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_FALSE(fs::exists(host.databases("/a3.db")));
    EXPECT_EQ(names(*comm->databaseListForHost()), (std::vector<std::string>{"a", "b", "n", "n"}));
    EXPECT_TRUE(comm->deleteDatabase("empty", "pw"));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_FALSE(fs::exists(host.databases("/empty.db")));
    // Only the first entry of a name goes with its directory.
    EXPECT_TRUE(comm->deleteDatabase("n", "pw"));
    EXPECT_EQ(notes.next(), refresh());
    EXPECT_EQ(names(*comm->databaseListForHost()), (std::vector<std::string>{"a", "b", "n"}));
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    // No temporary copy is left behind.
    for (auto& e : fs::directory_iterator(host.databases())) EXPECT_NE(e.path().filename().string()[0], '.');
}

// Sets or clears the immutable flag of a file; false where the file system
// or the process's rights do not allow it.
static bool setImmutable(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// A delete answers "succeed" only when the directory is gone.
TEST_F(Directories, ADeleteThatLeavesFilesBehindFails) {
    makeDatabase(host.databases("/stuck.db"), "stuck");
    const std::string pinned = host.databases("/stuck.db/index/indexlog");
    if (!setImmutable(pinned, true)) GTEST_SKIP() << "no immutable files here";
    // The installation is removed after the test, whatever happens in it.
    struct Unpin {
        std::string path;
        ~Unpin() { setImmutable(path, false); }
    } unpin{pinned};
    start();
    ASSERT_EQ(names(*comm->databaseListForHost()), std::vector<std::string>{"stuck"});
    EXPECT_FALSE(comm->deleteDatabase("stuck", "pw"));
    EXPECT_TRUE(fs::exists(pinned));
    EXPECT_EQ(names(*comm->databaseListForHost()), std::vector<std::string>{"stuck"});
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    setImmutable(pinned, false);
    EXPECT_TRUE(comm->deleteDatabase("stuck", "pw"));
    EXPECT_FALSE(fs::exists(host.databases("/stuck.db")));
}

// Names that could address another directory are refused by every operation,
// and nothing anywhere changes.
TEST_F(Directories, HostileNamesAreRefusedEverywhere) {
    makeDatabase(host.databases("/a.db"), "a");
    makeDatabase(host.root.file("escape.db"), "outside");
    start();
    ASSERT_TRUE(comm->databaseListForHost());
    const auto databasesBefore = tree(host.databases());
    const auto rootBefore = tree(host.root.path());
    const std::string archive = *packDatabase(host.databases(), "a");
    for (const char* bad : {"", "/", "..", "../escape", "a/../a", "a b", "a\tb", "-a", ".a", ".", "a..b", "/tmp/x"}) {
        SCOPED_TRACE(std::string("name \"") + bad + "\"");
        EXPECT_FALSE(comm->newDatabase(bad, "pw"));
        EXPECT_FALSE(comm->duplicateDatabase("a", bad, "pw"));
        EXPECT_FALSE(comm->duplicateDatabase(bad, "copy", "pw"));
        EXPECT_FALSE(comm->renameDatabase("a", bad, "pw"));
        EXPECT_FALSE(comm->renameDatabase(bad, "renamed", "pw"));
        EXPECT_FALSE(comm->deleteDatabase(bad, "pw"));
        EXPECT_FALSE(comm->moveDatabase(bad, "pw", "127.0.0.1:1", "pw"));
        EXPECT_FALSE(comm->receiveNewDatabase(bad, "pw", archive));
        EXPECT_FALSE(comm->startDatabase(bad, "pw", "", ""));
    }
    EXPECT_EQ(tree(host.databases()), databasesBefore);
    EXPECT_EQ(tree(host.root.path()), rootBefore);
    EXPECT_EQ(names(*comm->databaseListForHost()), std::vector<std::string>{"a"});
    EXPECT_EQ(notes.next(0.3), "(nothing)");
    EXPECT_EQ(childrenOf(host.launcher->pid()).size(), 1u); // the name server alone
}

// Rename, delete and move would pull the files from under a running server.
TEST_F(Directories, ARunningServersDatabaseStaysWhereItIs) {
    makeDatabase(host.databases("/live.db"), "live");
    start();
    ASSERT_TRUE(comm->startDatabase("live", "pw", "", ""));
    ASSERT_TRUE(eventually([] { return serverReady("live"); }, 20));
    const auto before = tree(host.databases("/live.db"));
    Host other;
    ASSERT_TRUE(other.start());
    EXPECT_FALSE(comm->renameDatabase("live", "dead", "pw"));
    EXPECT_FALSE(comm->deleteDatabase("live", "pw"));
    EXPECT_FALSE(comm->moveDatabase("live", "pw", other.address(), ""));
    EXPECT_EQ(tree(host.databases("/live.db")), before);
    EXPECT_FALSE(fs::exists(host.databases("/dead.db")));
    EXPECT_TRUE(fs::is_empty(other.databases()));
    // A copy is fine.
    EXPECT_TRUE(comm->duplicateDatabase("live", "copy", "pw"));
    EXPECT_EQ(tree(host.databases("/copy.db")), before);
}

// While a move waits for its destination, the database is busy: operations
// on it answer "failed", others go on; when the move fails it is all there.
TEST_F(Directories, ADatabaseBeingMovedIsBusy) {
    makeDatabase(host.databases("/big.db"), "big");
    // A destination that takes the connection and never answers.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string silentAddress = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    start({"QV_NET_CONNECT_TIMEOUT=2"});
    const auto before = tree(host.databases("/big.db"));
    auto mover = host.comm();
    ASSERT_TRUE(mover);
    auto move = std::async(std::launch::async, [&] { return mover->moveDatabase("big", "pw", silentAddress, ""); });
    // Busy from the moment the move began (a new entry of an existing
    // directory changes nothing on the disk).
    ASSERT_TRUE(eventually([&] { return !comm->newDatabase("big", "pw"); }, 1.5));
    ASSERT_EQ(move.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(comm->deleteDatabase("big", "pw"));
    EXPECT_FALSE(comm->renameDatabase("big", "b2", "pw"));
    EXPECT_FALSE(comm->duplicateDatabase("big", "b3", "pw"));
    EXPECT_FALSE(comm->newDatabase("big", "pw"));
    EXPECT_FALSE(comm->startDatabase("big", "pw", "", ""));
    EXPECT_FALSE(comm->moveDatabase("big", "pw", silentAddress, ""));
    // The launcher serves the others meanwhile.
    EXPECT_TRUE(comm->newDatabase("other", "pw"));
    EXPECT_FALSE(move.get());
    ::close(silent);
    EXPECT_EQ(tree(host.databases("/big.db")), before);
    for (const char* n : {"b2", "b3"}) EXPECT_FALSE(fs::exists(host.databases("/") + n + ".db"));
    // Done: no longer busy.
    EXPECT_TRUE(comm->duplicateDatabase("big", "b3", "pw"));
}

TEST(DirectoryMove, BetweenTwoLaunchersNothingIsLost) {
    Notifications notesA, notesB;
    Host a(&notesA), b(&notesB);
    makeDatabase(a.databases("/m.db"), "m");
    // Tens of MiB, as a real database's archive: more than a small frame
    // cap of the launcher would take.
    std::string big(17 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    writeFile(a.databases("/m.db/data"), big);
    a.becomeCurrent();
    ASSERT_TRUE(Host::startAll({&a, &b}));
    auto ca = a.comm(), cb = b.comm();
    ASSERT_TRUE(ca && cb);
    ASSERT_TRUE(ca->setPasswordTo("pa", ""));
    ASSERT_TRUE(cb->setPasswordTo("pb", ""));
    ASSERT_EQ(names(*ca->databaseListForHost()), std::vector<std::string>{"m"});
    ASSERT_EQ(names(*cb->databaseListForHost()), std::vector<std::string>{});
    const auto original = tree(a.databases("/m.db"));
    notesA.drain();
    notesB.drain();
    const std::string refresh = ":refreshhost:" + QV_hostName();

    // Refused by the destination: all stays, the source still broadcasts.
    EXPECT_FALSE(ca->moveDatabase("m", "pa", b.address(), "wrong"));
    EXPECT_EQ(notesA.next(), refresh);
    EXPECT_EQ(tree(a.databases("/m.db")), original);
    EXPECT_TRUE(fs::is_empty(b.databases()));
    // Wrong source password, unreachable destination.
    EXPECT_FALSE(ca->moveDatabase("m", "wrong", b.address(), "pb"));
    EXPECT_FALSE(ca->moveDatabase("m", "pa", "127.0.0.1:" + std::to_string(freePort()), "pb"));
    EXPECT_EQ(tree(a.databases("/m.db")), original);
    EXPECT_EQ(notesA.next(0.3), "(nothing)");
    // The destination has a database of that name: it is never merged into.
    fs::create_directories(b.databases("/m.db"));
    writeFile(b.databases("/m.db/theirs"), "theirs");
    EXPECT_FALSE(ca->moveDatabase("m", "pa", b.address(), "pb"));
    EXPECT_EQ(tree(b.databases()), (std::map<std::string, std::string>{{"m.db", "dir"}, {"m.db/theirs", "theirs"}}));
    EXPECT_EQ(tree(a.databases("/m.db")), original);
    fs::remove_all(b.databases("/m.db"));
    notesA.drain();

    // The move: the whole tree arrives, the source goes, both broadcast.
    EXPECT_TRUE(ca->moveDatabase("m", "pa", b.address(), "pb"));
    EXPECT_EQ(tree(b.databases("/m.db")), original);
    EXPECT_FALSE(fs::exists(a.databases("/m.db")));
    EXPECT_EQ(tree(a.databases()).size(), 0u);
    EXPECT_EQ(tree(b.databases()).size(), original.size() + 1);
    EXPECT_EQ(notesA.next(), refresh);
    EXPECT_EQ(notesB.next(), refresh);
    EXPECT_EQ(names(*ca->databaseListForHost()), std::vector<std::string>{});
    EXPECT_EQ(names(*cb->databaseListForHost()), std::vector<std::string>{"m"});

    // A hostile archive sent straight to a launcher is refused whole.
    fs::create_directories(a.databases("/evil.db"));
    writeFile(a.databases("/evil.db/f"), "f");
    std::string archive = *packDatabase(a.databases(), "evil");
    EXPECT_FALSE(cb->receiveNewDatabase("other", "pb", archive)); // members of another database
    EXPECT_FALSE(cb->receiveNewDatabase("evil", "pb", archive.substr(0, archive.size() - 1024)));
    EXPECT_EQ(tree(b.databases()).size(), original.size() + 1);
    EXPECT_TRUE(cb->receiveNewDatabase("evil", "pb", archive));
    EXPECT_EQ(readFile(b.databases("/evil.db/f")), "f");
}
