/*
 * Exercises the state that ServerObject keeps for the whole process: the schema lock, the server's
 * identity, the shared lists and the queue of blob keys. The schema lock has a counted shared
 * side, taken by obtainSchema, and an exclusive side, taken by wantsToChangeSchema in the name of
 * a connection. The lock tests drive both sides from several threads and use latches and atomics
 * to bring them into known states. Because the state is static, a test has to give back the locks
 * it took, and the start-up test relies on nothing before it having started a server in this
 * process.
 */
#include "core/ClientConn.h"
#include "core/Process.h"
#include "core/QVList.h"
#include "core/QVStorage.h"
#include "core/ServerObject.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Waits until pred holds; used only to reach a state another thread is
// certain to reach, never as a timing assumption.
template <class Pred>
void until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// The schema lock ------------------------------------------------------------

TEST(SchemaLock, SameConnectionReentersAndNeedsOneRelease) {
    ClientConn a, b;
    ServerObject::wantsToChangeSchema(&a);
    EXPECT_TRUE(a.isChangingSchema());
    ServerObject::wantsToChangeSchema(&a);  // at once: a holds it
    EXPECT_TRUE(ServerObject::isSchemaChangeWanted());

    std::atomic<bool> bStarted{false}, bHolds{false};
    std::thread other([&] {
        // Set just before the call that should block, so that the pause in the main thread begins
        // when b is about to ask for the lock.
        bStarted = true;
        ServerObject::wantsToChangeSchema(&b);
        bHolds = true;
        ServerObject::releaseChangeSchema(&b);
    });
    // b is given time to take the lock; it must not, since a holds it. (A
    // slow machine only makes this check weaker, never wrong.)
    until([&] { return bStarted.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bHolds.load());
    // One release ends both calls made by a: re-entry is not counted.
    ServerObject::releaseChangeSchema(&a);
    EXPECT_FALSE(a.isChangingSchema());
    other.join();
    EXPECT_TRUE(bHolds.load());
    EXPECT_FALSE(b.isChangingSchema());
    EXPECT_FALSE(ServerObject::isSchemaChangeWanted());
}

TEST(SchemaLock, ReleaseByANonHolderIsIgnoredAndNilAlwaysClears) {
    ClientConn holder, stranger;
    ServerObject::wantsToChangeSchema(&holder);
    // The stranger never took the lock, so its release must change neither the lock nor the
    // holder's mark.
    ServerObject::releaseChangeSchema(&stranger);
    EXPECT_TRUE(ServerObject::isSchemaChangeWanted());
    EXPECT_TRUE(holder.isChangingSchema());

    // A release with no connection frees the lock whoever holds it.
    ServerObject::releaseChangeSchema(nullptr);
    EXPECT_FALSE(ServerObject::isSchemaChangeWanted());
    // The holder's mark is its own; a second release by it is harmless.
    ServerObject::releaseChangeSchema(&holder);
    ServerObject::releaseChangeSchema(&holder);
    EXPECT_FALSE(holder.isChangingSchema());

    // The lock can also be taken without a connection, and is then given back in the same way.
    ServerObject::wantsToChangeSchema(nullptr);
    EXPECT_TRUE(ServerObject::isSchemaChangeWanted());
    ServerObject::releaseChangeSchema(nullptr);
    EXPECT_FALSE(ServerObject::isSchemaChangeWanted());
}

TEST(SchemaLock, UnmatchedSharedReleaseIsIgnored) {
    // The count must stop at 0. If it went to -1, the next user would bring it to 0 and a change
    // could start while that user was still inside.
    ServerObject::releaseSchema();
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 0);
    ServerObject::obtainSchema();
    ServerObject::obtainSchema();
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 2);
    ServerObject::releaseSchema();
    ServerObject::releaseSchema();
    ServerObject::releaseSchema();
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 0);
}

TEST(SchemaLock, ChangeWaitsForSharedUsersAndKeepsNewOnesOut) {
    ClientConn changer;
    // The first latch tells the main thread that both readers are inside; the second keeps them
    // there until it lets them go.
    std::latch readersIn(2), releaseReaders(1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            ServerObject::obtainSchema();
            readersIn.count_down();
            releaseReaders.wait();
            ServerObject::releaseSchema();
        });
    }
    readersIn.wait();

    std::atomic<bool> changing{false};
    // Starts at -1, a value the count never has, so the 0 expected later must have been stored by
    // the writer.
    std::atomic<int> usersSeenByChange{-1};
    std::latch changeDone(1);
    std::thread writer([&] {
        ServerObject::wantsToChangeSchema(&changer);
        usersSeenByChange = ServerObject::threadsUsingSchema();
        // Set after the call returns, so it means that the change is running. isSchemaChangeWanted
        // already turns true while the writer is still waiting, and the test needs to tell these
        // two states apart.
        changing = true;
        changeDone.wait();
        ServerObject::releaseChangeSchema(&changer);
    });
    until([] { return ServerObject::isSchemaChangeWanted(); });

    // A statement that arrives while the change is wanted waits.
    std::atomic<bool> lateIn{false};
    // Starts as true so that the final check passes only if the late thread has stored false.
    std::atomic<bool> changeWasOnWhenLateEntered{true};
    std::latch lateStarting(1);
    std::thread late([&] {
        lateStarting.count_down();
        ServerObject::obtainSchema();
        changeWasOnWhenLateEntered = changing.load();
        lateIn = true;
        ServerObject::releaseSchema();
    });
    lateStarting.wait();
    // Both readers are still inside, so the change cannot be running. The late statement is not
    // counted while it waits, which keeps the number of users at 2.
    EXPECT_FALSE(changing.load());
    EXPECT_FALSE(lateIn.load());
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 2);

    releaseReaders.count_down();
    for (auto& t : readers) t.join();
    until([&] { return changing.load(); });
    // The writer read the count while it held the lock, so 0 shows that the readers had left
    // before the change began.
    EXPECT_EQ(usersSeenByChange.load(), 0);
    EXPECT_FALSE(lateIn.load());

    // The late statement waits for the release; `changing` is still true
    // when the writer gives the lock back, so clear it first.
    changing = false;
    changeDone.count_down();
    writer.join();
    late.join();
    EXPECT_TRUE(lateIn.load());
    EXPECT_FALSE(changeWasOnWhenLateEntered.load());
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 0);
}

// A waiter is woken by the release itself, not by a periodic look: twenty
// hand-overs between a changer and a statement take well under the time a
// waiter polling each second would need (about ten seconds on average).
TEST(SchemaLock, ReleaseWakesTheWaiterAtOnce) {
    constexpr int kRounds = 20;
    ClientConn changer;
    // Says whose move it is. Odd values mean that the change is held and the statement may try to
    // enter; even values mean that the round is over. In round 0 the main thread sees 0, takes the
    // lock and sets 1, and the statement sets 2 once it has been inside, which starts round 1.
    std::atomic<int> turn{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread statement([&] {
        for (int i = 0; i < kRounds; ++i) {
            until([&] { return turn.load() == 2 * i + 1; });
            ServerObject::obtainSchema();  // waits for the change below
            ServerObject::releaseSchema();
            turn = 2 * i + 2;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        until([&] { return turn.load() == 2 * i; });
        ServerObject::wantsToChangeSchema(&changer);
        turn = 2 * i + 1;
        // Gives the statement time to block in obtainSchema, so that the release has a waiter to
        // wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ServerObject::releaseChangeSchema(&changer);
    }
    statement.join();
    // The pauses add up to 40 ms, so four seconds leave room for a slow machine and still lie well
    // below the ten seconds that polling would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(SchemaLock, ManyThreadsNeverOverlapAChange) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    // Kept apart from the lock's own count, so the lock is judged by who is really inside. Faults
    // are added up in the threads and checked once after the joins.
    std::atomic<int> shared{0}, exclusive{0}, faults{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ClientConn conn;
            // Seeding with the thread number gives each thread its own sequence of choices, the
            // same in every run; just the interleaving varies.
            std::mt19937 rng(static_cast<unsigned>(t));
            start.arrive_and_wait();
            for (int r = 0; r < kRounds; ++r) {
                if (rng() % 5 == 0) {
                    ServerObject::wantsToChangeSchema(&conn);
                    ServerObject::wantsToChangeSchema(&conn);  // re-entry
                    // fetch_add returns the count from before, so anything but 0 means that
                    // another change was already inside.
                    if (exclusive.fetch_add(1) != 0 || shared.load() != 0) ++faults;
                    // Yielding while inside gives other threads a chance to run, which makes an
                    // overlap more likely to show.
                    std::this_thread::yield();
                    exclusive.fetch_sub(1);
                    ServerObject::releaseChangeSchema(&conn);
                } else {
                    // Statements of transactions enter while a change is
                    // only wanted, and must still never meet a running one.
                    if (t % 2)
                        ServerObject::obtainSchemaInTransaction();
                    else
                        ServerObject::obtainSchema();
                    // Raised after the lock is taken and lowered before it is released, so the
                    // number never exceeds the users really inside. The other order would report
                    // overlaps that did not happen.
                    shared.fetch_add(1);
                    if (exclusive.load() != 0) ++faults;
                    std::this_thread::yield();
                    shared.fetch_sub(1);
                    ServerObject::releaseSchema();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(ServerObject::threadsUsingSchema(), 0);
    EXPECT_FALSE(ServerObject::isSchemaChangeWanted());
}

// The distributed marker file ----------------------------------------------

TEST(ServerObject, DistributedFileTurnsOnOnlyForALetterOrDigit) {
    qvtest::TempDir dir;
    const std::string path = dir.file("distributed");
    struct Refused {
        const char* name;
        // The zero-byte case needs a string built with its length, because one made from the bare
        // literal would end at the NUL and repeat the empty case.
        std::optional<std::string> contents;  // nothing: no file
    } refused[] = {
        {"no file", std::nullopt},
        {"empty", ""},
        {"blank", " a"},
        {"newline", "\n"},
        {"punctuation", "-"},
        {"high byte", "\xe9"},
        {"zero byte", std::string("\0a", 2)},
    };
    // The first byte alone decides, so the letter after the blank does not help. These cases must
    // run before the accepted ones, since an accepted file leaves the server distributed and a
    // later refusal does not undo that.
    for (const Refused& c : refused) {
        ::unlink(path.c_str());
        if (c.contents) qvtest::writeFile(path, *c.contents);
        EXPECT_FALSE(ServerObject::checkDistributedFile(path.c_str())) << c.name;
        EXPECT_FALSE(ServerObject::isDistributed()) << c.name;
        EXPECT_EQ(ServerObject::serverID(), 0) << c.name;
    }

    struct Accepted {
        const char* contents;
        char seed;
        // The id is the place of the first byte in a-z, 0-9, A-Z, counted down from 0: b is -1, z
        // is -25, 0 follows with -26, 9 is -35, A is -36 and Z is -61. Bytes after the first play
        // no part, as "9xyz" shows.
        int32_t id;
    } accepted[] = {
        {"a", 'a', 0}, {"b\n", 'b', -1}, {"z", 'z', -25}, {"0", '0', -26},
        {"9xyz", '9', -35}, {"A", 'A', -36}, {"Z", 'Z', -61},
    };
    for (const Accepted& c : accepted) {
        qvtest::writeFile(path, c.contents);
        EXPECT_TRUE(ServerObject::checkDistributedFile(path.c_str())) << c.contents;
        EXPECT_TRUE(ServerObject::isDistributed());
        EXPECT_EQ(ServerObject::distributedChar(), c.seed);
        EXPECT_EQ(ServerObject::serverID(), c.id);
    }
    // A refused file afterwards changes nothing.
    qvtest::writeFile(path, " ");
    EXPECT_FALSE(ServerObject::checkDistributedFile(path.c_str()));
    EXPECT_TRUE(ServerObject::isDistributed());
    EXPECT_EQ(ServerObject::distributedChar(), 'Z');
    // An id set by hand replaces the one worked out from the file.
    ServerObject::setServerID(42);
    EXPECT_EQ(ServerObject::serverID(), 42);
}

// Flags, names, lists and the blob queue -----------------------------------

// The server identifier is the whole "host_pid", however long the host name
// (up to the system's 64 characters). Needs a host name of its own: the
// check runs in a child with a UTS namespace, and is skipped where the child
// may not make one.
TEST(ServerObject, IdentifierKeepsALongHostName) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child tells its result by exit code: 0 for a match, 1 for a mismatch and 2 when it may
    // not change the host name. It leaves through _exit, so it never returns into the test
    // framework it shares with the parent.
    if (child == 0) {
        const std::string host(64, 'h');
        // unshare comes first; the new name then applies to the child's own namespace, and the
        // machine keeps its name.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) ::_exit(2);
        ServerObject server;
        server.initAction();
        const std::string want = host + "_" + std::to_string(::getpid());
        ::_exit(std::string(ServerObject::serverIdentifier()) == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace for this user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the identifier was cut";
}

TEST(ServerObject, StartUpStateAndNames) {
    // These three hold only while nothing in the process has set them. The identifier test before
    // this one calls initAction in a child process, so the parent's identifier is still empty.
    EXPECT_EQ(ServerObject::globalObject(), nullptr);
    EXPECT_FALSE(ServerObject::isNormalOperation());
    EXPECT_STREQ(ServerObject::serverIdentifier(), "");

    ServerObject server;
    ServerObject::setGlobalObject(&server);
    server.initAction();
    EXPECT_EQ(ServerObject::globalObject(), &server);
    EXPECT_STREQ(ServerObject::serverIdentifier(), QV_processID());
    // currentHost is cut to 39 characters, while the identifier keeps the whole host name.
    EXPECT_EQ(std::string(server.currentHost()), QV_hostName().substr(0, 39));
    ASSERT_NE(ServerObject::connectionList(), nullptr);
    EXPECT_EQ(ServerObject::connectionList()->count(), 0u);
    // The server is a local object, so the global pointer has to be cleared before it goes out of
    // scope.
    ServerObject::setGlobalObject(nullptr);

    ServerObject::setDatabaseName(std::string(60, 'd').c_str());
    EXPECT_EQ(std::string(ServerObject::databaseName()), std::string(51, 'd'));
    ServerObject::setDatabaseName("sales");
    EXPECT_STREQ(ServerObject::databaseName(), "sales");

    ServerObject::setTrainIndex(true);
    EXPECT_TRUE(ServerObject::trainIndex());
    ServerObject::setTrainIndex(false);
    EXPECT_FALSE(ServerObject::trainIndex());
    ServerObject::setNormalOperation(true);
    EXPECT_TRUE(ServerObject::isNormalOperation());
}

TEST(ServerObject, ListsAreMadeOnceEvenUnderTheirOwnLock) {
    ServerObject::lockTableList();
    // This would hang if making the list waited for a lock that this thread already holds.
    QVList* tables = ServerObject::tableList();  // first use while holding the lock
    ServerObject::unlockTableList();
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(ServerObject::tableList(), tables);

    ServerObject::lockViewList();
    QVList* views = ServerObject::viewList();
    ServerObject::unlockViewList();
    ASSERT_NE(views, nullptr);
    EXPECT_NE(views, tables);
    EXPECT_EQ(ServerObject::viewList(), views);

    std::vector<QVList*> seen(8);
    std::vector<std::thread> threads;
    std::latch go(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each thread writes to its own element, so the vector needs no lock; the joins make
            // the results visible to the main thread.
            seen[static_cast<size_t>(i)] = ServerObject::connectionList();
        });
    }
    for (auto& t : threads) t.join();
    for (QVList* l : seen) EXPECT_EQ(l, seen[0]);

    EXPECT_FALSE(ServerObject::takeDirtyViewList());
    ServerObject::setDirtyViewList();
    ServerObject::setDirtyViewList();
    // Taking the flag also clears it, and two settings count as one: the second take finds
    // nothing.
    EXPECT_TRUE(ServerObject::takeDirtyViewList());
    EXPECT_FALSE(ServerObject::takeDirtyViewList());
}

TEST(ServerObject, BlobQueueTakesOnlyEightCharacterKeysInService) {
    ServerObject::setNormalOperation(false);
    ServerObject::markBlobForDelete("abcdefgh");  // start-up or replay
    EXPECT_FALSE(ServerObject::takeBlobDeleteQueue());

    ServerObject::setNormalOperation(true);
    // The cast gives the braces one element type, const char*, which a bare nullptr beside
    // literals would not. Keys of 7 and 9 characters test both sides of the required 8.
    for (const char* key : {static_cast<const char*>(nullptr), "", "abcdefg", "abcdefghi"})
        ServerObject::markBlobForDelete(key);
    EXPECT_FALSE(ServerObject::takeBlobDeleteQueue());

    ServerObject::markBlobForDelete("abcdefgh");
    ServerObject::markBlobForDelete("zz123456");
    Ref<QVStorage> queue = ServerObject::takeBlobDeleteQueue();
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->count(), 2u);
    // Elements have a fixed size of 20 bytes, more than the 9 that a key and its terminator need.
    EXPECT_EQ(queue->elementSize(), 20u);
    EXPECT_STREQ(static_cast<const char*>(queue->elementAt(0)), "abcdefgh");
    EXPECT_STREQ(static_cast<const char*>(queue->elementAt(1)), "zz123456");
    EXPECT_FALSE(ServerObject::takeBlobDeleteQueue());  // left empty

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Four threads add 250 keys each. An append lost to a race would make the total less than
        // 1000.
        threads.emplace_back([] {
            for (int i = 0; i < 250; ++i) ServerObject::markBlobForDelete("abcdefgh");
        });
    }
    uint32_t taken = 0;
    for (auto& t : threads) t.join();
    // Taken after the joins, so a single take must find the keys of the four threads.
    if (auto q = ServerObject::takeBlobDeleteQueue()) taken += q->count();
    EXPECT_EQ(taken, 1000u);
}

} // namespace
} // namespace qv
