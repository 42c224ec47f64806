// The blob store: keys and their counter, the files and ".lastID", refused
// keys, interrupted writes, LIKE over a blob's lines, removal, the upgrade,
// and stores and reads on many threads at once.
#include "StorageFixture.h"
#include "storage/DocumentServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Tests share one installation directory, and a test starts by deleting the store's document
// directory. What a test writes elsewhere under the root, such as Databases/store.db/x, is not
// cleared here and can still lie there in the next test.
class DocumentServerTest : public ::testing::Test {
protected:
    // The removal has to come before a test calls open(), because opening reads ".lastID" and so
    // decides the first key. The write fault is process-wide, so one left armed by an earlier test
    // would strike the first write of this one.
    void SetUp() override {
        qvtest::storageRoot();
        fs::remove_all(docPath());
        testing::clearBlobWriteFault();
    }
    static std::string docPath() { return qvtest::storageRoot() + "/Databases/store.db/database.doc"; }
    static std::string lastID() { return qvtest::readFile(docPath() + "/.lastID"); }
    // Every path of the installation with its contents, to see that nothing
    // outside what a test expects changed.
    static std::set<std::string> snapshot() {
        // An entry is the path joined with the contents, so a new file, a lost file and a changed
        // file each make two snapshots differ. Directories count with "/" as their contents, which
        // also shows an empty directory that was made or removed.
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(qvtest::storageRoot())) {
            // The log is left out because lines added to it during a test would count as a
            // difference, although no blob changed.
            if (e.path().filename() == "store.xqlog") continue;
            all.insert(e.path().string() + "=" + (e.is_regular_file() ? qvtest::readFile(e.path().string()) : "/"));
        }
        return all;
    }
    // A new object starts from what lies on disk, so calling this a second time within a test
    // plays a restart of the server.
    Ref<DocumentServer> open() {
        Ref<DocumentServer> store = make<DocumentServer>();
        store->initWithDB("store");
        return store;
    }
};

// Gives the permission bits, or -1 when stat fails, so a missing file fails the comparison with
// 0700 or 0600 instead of passing as mode 0.
int modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(DocumentServerTest, AFreshStoreGivesAaaaaaaaInDirectoryAAndRecordsItInLastID) {
    Ref<DocumentServer> store = open();
    // The counter holds the last key given out and is advanced before use. A fresh store therefore
    // starts at the highest value: adding one to "99999999" wraps all eight places and gives
    // "aaaaaaaa".
    EXPECT_EQ(lastID(), "99999999");
    for (char c : DocumentServer::kKeyAlphabet) {
        EXPECT_TRUE(fs::is_directory(docPath() + "/" + c)) << c;
        EXPECT_EQ(modeOf(docPath() + "/" + c), 0700) << c;
    }
    EXPECT_EQ(modeOf(docPath()), 0700);

    std::optional<std::string> key = store->_insertBlob("hello");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "aaaaaaaa");
    EXPECT_EQ(qvtest::readFile(docPath() + "/a/aaaaaaaa"), "hello");
    EXPECT_EQ(modeOf(docPath() + "/a/aaaaaaaa"), 0600);
    EXPECT_EQ(lastID(), "aaaaaaaa");  // exactly 8 characters, no newline
    EXPECT_EQ(modeOf(docPath() + "/.lastID"), 0600);
    EXPECT_EQ(store->_getFile("aaaaaaaa"), "hello");

    // A new process goes on from ".lastID".
    store = open();
    EXPECT_EQ(store->_insertBlob("next"), "baaaaaaa");
    // Only blobs and ".lastID" stay in the store: no temporary file.
    int files = 0;
    // Adding the bool counts the regular files: the blobs aaaaaaaa and baaaaaaa, ".lastID" and its
    // spare half make 4. A temporary file left behind by a write would make it 5.
    for (const auto& e : fs::recursive_directory_iterator(docPath())) files += e.is_regular_file();
    EXPECT_EQ(files, 4);  // and the spare half of ".lastID"
}

// Digits run a to z, then 1 to 9, and the first character is the lowest place. In "9zzzzzzz" the 9
// wraps to a and carries, turning the next z into 1, which gives "a1zzzzzz". The nine-character
// case shows the carry reaching a ninth place: eight 9s wrap and the last a becomes b.
TEST_F(DocumentServerTest, TheCounterCountsInBaseThirtyFiveFirstCharacterFastest) {
    Ref<DocumentServer> store = open();
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"99999999", "aaaaaaaa"}, {"aaaaaaaa", "baaaaaaa"}, {"yaaaaaaa", "zaaaaaaa"}, {"zaaaaaaa", "1aaaaaaa"},
        {"8aaaaaaa", "9aaaaaaa"}, {"9aaaaaaa", "abaaaaaa"}, {"9zzzzzzz", "a1zzzzzz"}, {"9999999z", "aaaaaaa1"},
        {"99999999a", "aaaaaaaab"}, {"zzzzzzzz", "1zzzzzzz"},
    };
    for (const Case& c : cases) {
        // incrementId works in place, so the case text is first copied into a writable buffer of
        // the size the server itself declares.
        char key[DocumentServer::kCounterSize];
        std::snprintf(key, sizeof key, "%s", c.before);
        store->incrementId(key);
        EXPECT_STREQ(key, c.after) << c.before;
    }
}

TEST_F(DocumentServerTest, AnExistingFileIsSkippedAndThirtyFiveKeysFillEveryDirectory) {
    Ref<DocumentServer> store = open();
    // The file is planted where the second key will fall. The first insert takes aaaaaaaa, the
    // second counts to baaaaaaa, finds it occupied and goes on to caaaaaaa, leaving the planted
    // file as it was.
    qvtest::writeFile(docPath() + "/b/baaaaaaa", "restored from another server");
    EXPECT_EQ(store->_insertBlob("1"), "aaaaaaaa");
    EXPECT_EQ(store->_insertBlob("2"), "caaaaaaa");
    EXPECT_EQ(qvtest::readFile(docPath() + "/b/baaaaaaa"), "restored from another server");

    // The store is opened again after the removal, since the old object keeps its counter in
    // memory and the key directories have to be made anew.
    fs::remove_all(docPath());
    store = open();
    std::set<std::string> keys;
    for (int i = 0; i < 35; ++i) {
        std::optional<std::string> key = store->_insertBlob(std::to_string(i));
        ASSERT_TRUE(key);
        keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 35u);
    // A blob's directory is the first character of its key, which is also the place that changes
    // with each count. So 35 keys in a row put exactly one file in each directory, which spreads
    // the blobs evenly.
    for (char c : DocumentServer::kKeyAlphabet) {
        int n = 0;
        for (const auto& e : fs::directory_iterator(docPath() + "/" + c)) n += e.is_regular_file();
        EXPECT_EQ(n, 1) << c;
    }
    // The 35th key has the last digit in its first place. The 36th wraps that place to a and
    // carries into the second, giving "abaaaaaa" and starting the second round of the directories.
    EXPECT_EQ(lastID(), "9aaaaaaa");
    EXPECT_EQ(store->_insertBlob("36"), "abaaaaaa");
}

// A usable word is continued by one count: "a1zzzzzz" leads to "b1zzzzzz", and the newline after
// "9zzzzzzz" is not taken into the key. With the other contents the counter behaves as in a fresh
// store, so the next key is "aaaaaaaa".
TEST_F(DocumentServerTest, LastIDIsReadAsItsFirstWordAndAnUnusableOneStartsAgain) {
    struct Case {
        const char* contents;
        const char* nextKey;
    } cases[] = {
        {"a1zzzzzz", "b1zzzzzz"},
        {"9zzzzzzz\n", "a1zzzzzz"},
        {"../../x", "aaaaaaaa"},      // never a path
        {"", "aaaaaaaa"},
        {"abc", "aaaaaaaa"},          // too short to be a key
    };
    for (const Case& c : cases) {
        fs::remove_all(docPath());
        fs::create_directories(docPath());
        // The contents must be in place before open(), because the counter is read when the store
        // is initialised. Just the document directory exists at that point, so opening also has to
        // make the key directories.
        qvtest::writeFile(docPath() + "/.lastID", c.contents);
        Ref<DocumentServer> store = open();
        EXPECT_EQ(store->_insertBlob("x"), c.nextKey) << c.contents;
        EXPECT_EQ(lastID(), c.nextKey);
    }
}

TEST_F(DocumentServerTest, ASmallBlobIsTheTextAndItsZeroByte) {
    Ref<DocumentServer> store = open();
    std::optional<std::string> key = store->insertSmallBlobContents("abc");
    ASSERT_TRUE(key);
    // The explicit length of 4 matters: without it the string would end before the zero byte and
    // the comparison would miss whether the terminator was stored.
    EXPECT_EQ(qvtest::readFile(store->blobPath(key->c_str())), std::string("abc\0", 4));
    EXPECT_EQ(lastID(), *key);
    EXPECT_FALSE(store->insertSmallBlobContents(nullptr));
    // A null text is refused before a key is counted, so the refusal uses up no key.
    EXPECT_EQ(lastID(), *key);
}

// A key passed by the caller is used as it stands and may hold characters the counter does not
// produce, such as the capital C in "a1b2C3d4".
TEST_F(DocumentServerTest, KeysOfEightToTenCharactersAreTakenOthersRefused) {
    Ref<DocumentServer> store = open();
    for (const char* key : {"abcdefgh", "abcdefghi", "abcdefghij", "a1b2C3d4"}) {
        EXPECT_TRUE(store->_insertBlob("v", key)) << key;
        EXPECT_EQ(store->_getFile(key), "v") << key;
        EXPECT_TRUE(store->checkLike("v", key)) << key;
        EXPECT_TRUE(store->_removeFile(key)) << key;
    }
    // The key checked against the directory's own listing: a refused key
    // must not reach a file even when one of that name lies there.
    for (const char* key : {"abcdefg", "abcdefghijk"}) {
        // Seven and eleven characters lie just outside the accepted range of 8 to 10. Both names
        // begin with a, so without the length check the fan-out path would lead straight to the
        // planted file.
        qvtest::writeFile(docPath() + "/a/" + key, "planted");
        EXPECT_FALSE(store->_getFile(key)) << key;
        EXPECT_FALSE(store->checkLike("%", key)) << key;
        EXPECT_FALSE(store->_removeFile(key)) << key;
        EXPECT_FALSE(store->_insertBlob("v", key)) << key;
        store->_upgradeFile(key);
        EXPECT_EQ(qvtest::readFile(docPath() + "/a/" + key), "planted") << key;
    }
}

// Several of these keys have an accepted length and must fail on their characters: "a/../../x" has
// nine, and looked up directly under the document directory it would name Databases/store.db/x,
// one of the planted files.
TEST_F(DocumentServerTest, HostileKeysTouchNothingInsideOrOutsideTheStore) {
    Ref<DocumentServer> store = open();
    qvtest::writeFile(qvtest::storageRoot() + "/Databases/store.db/x", "outside\nline");
    qvtest::writeFile(qvtest::storageRoot() + "/x", "outside\nline");
    qvtest::writeFile(docPath() + "/a/x", "inside\nline");
    std::set<std::string> before = snapshot();
    // Passed as a C string this ends at the zero byte and is seen as "abcdefg", seven characters,
    // hence too short. The variable has to outlive the key list, which holds a pointer into it.
    const std::string withNul("abcdefg\0h", 9);
    const char* keys[] = {"../../x", "a/../../x", "", nullptr, withNul.c_str(), "abcd/efgh",
                          "a/../xxxx", "..abcdefg", "aaaaaaa.", "aaaa aaaa", "aaaaaaa\n", "/etc/passwd"};
    for (const char* key : keys) {
        const char* shown = key ? key : "(null)";
        EXPECT_FALSE(store->_getFile(key)) << shown;
        EXPECT_FALSE(store->_removeFile(key)) << shown;
        EXPECT_FALSE(store->checkLike("%", key)) << shown;
        EXPECT_FALSE(store->_insertBlob("overwritten", key)) << shown;
        // The upgrade reports nothing, so its effect can be seen just in the files. The planted
        // ones have two lines, so that dropping a first line would change the snapshot.
        store->_upgradeFile(key);
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(DocumentServerTest, AnInterruptedWriteKeepsTheOldBlobWhole) {
    Ref<DocumentServer> store = open();
    const std::string old(5000, 'o');
    ASSERT_TRUE(store->_insertBlob(old, "abcdefgh"));

    // A write that fails part way answers failure and leaves no trace.
    testing::setBlobWriteFault(100, false);
    // The write stops after 100 of the 8000 bytes. That the 5000 old bytes are still there shows
    // that new contents do not go over the old file but replace it once complete.
    EXPECT_FALSE(store->_insertBlob(std::string(8000, 'n'), "abcdefgh"));
    EXPECT_EQ(store->_getFile("abcdefgh"), old);
    testing::setBlobWriteFault(2, false);
    EXPECT_FALSE(store->_insertBlob("new blob"));
    // The key counted for it is not given out again, and no file has it.
    EXPECT_EQ(lastID(), "aaaaaaaa");
    EXPECT_FALSE(store->_getFile("aaaaaaaa"));

    // A process that dies in the middle of the write.
    EXPECT_EXIT(
        {
            testing::setBlobWriteFault(3000, true);
            store->_insertBlob(std::string(8000, 'n'), "abcdefgh");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(store->_getFile("abcdefgh"), old);
    // The child works on a copy of the store's memory, so the key it counted, baaaaaaa, does not
    // advance the parent's counter; the insert below gets that same key. Reaching _Exit(0) would
    // mean that the fault did not strike, and the expected code 3 would fail the test.
    EXPECT_EXIT(
        {
            testing::setBlobWriteFault(4, true);
            store->_insertBlob(std::string(100, 'n'));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(store->_getFile("baaaaaaa"));
    EXPECT_EQ(store->_insertBlob("after"), "baaaaaaa");
    EXPECT_EQ(store->_getFile("baaaaaaa"), "after");
    // ".lastID" cut in the middle of its write keeps its old text; the blob
    // placed before it is not given out again.
    EXPECT_EXIT(
        {
            testing::setBlobWriteFault(3, true, 1);
            store->_insertBlob("placed");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(3), "");
    // The last argument of the fault, 1, lets the blob's own write pass and strikes the following
    // one, that of ".lastID". The child therefore leaves caaaaaaa in place while the recorded
    // counter still says baaaaaaa.
    EXPECT_EQ(lastID(), "baaaaaaa");
    EXPECT_EQ(store->_getFile("caaaaaaa"), "placed");
    // Reopened at baaaaaaa, the store counts to caaaaaaa, finds the placed file and moves on to
    // daaaaaaa. The check for an existing file is what makes a counter that lags behind harmless.
    store = open();
    EXPECT_EQ(store->_insertBlob("next"), "daaaaaaa");
}

// The pattern has to cover a whole line, and the newline is not part of it: "third" matches, while
// a pattern containing a newline finds nothing. The zero byte that ends a small blob does not
// count either, so "abc" matches it. A missing blob answers false even for "%".
TEST_F(DocumentServerTest, LikeMatchesAnyWholeLineOfTheBlob) {
    Ref<DocumentServer> store = open();
    ASSERT_TRUE(store->_insertBlob("first line\nthe second holds a draft\nthird", "likeaaaa"));
    // Counted from the start of its line, "draft" takes bytes 9996 to 10000, so a piece of 9999
    // bytes ends after "draf". Matching piece by piece would miss it; the line has to be put
    // together first.
    std::string longLine = std::string(9995, 'x') + "draft" + std::string(20000, 'y');
    ASSERT_TRUE(store->_insertBlob("short\n" + longLine + "\n", "likebbbb"));
    std::optional<std::string> small = store->insertSmallBlobContents("abc");
    ASSERT_TRUE(small);
    struct Case {
        const char* pattern;
        const char* key;
        bool matches;
    } cases[] = {
        {"%draft%", "likeaaaa", true}, {"third", "likeaaaa", true}, {"first line", "likeaaaa", true},
        {"%line\n%", "likeaaaa", false}, {"%nothing%", "likeaaaa", false},
        {"%draft%", "likebbbb", true},   // across the 9999-byte reading pieces
        {"x%drafty%y", "likebbbb", true}, {"abc", small->c_str(), true}, {"%", "missingk", false},
    };
    for (const Case& c : cases) EXPECT_EQ(store->checkLike(c.pattern, c.key), c.matches) << c.pattern << " " << c.key;
}

TEST_F(DocumentServerTest, RemovalLooksInTheFanOutPlaceThenTheFlatOne) {
    Ref<DocumentServer> store = open();
    qvtest::writeFile(docPath() + "/flataaaa", "older layout");
    EXPECT_FALSE(store->_getFile("flataaaa"));  // only removal looks there
    EXPECT_TRUE(store->_removeFile("flataaaa"));
    EXPECT_FALSE(fs::exists(docPath() + "/flataaaa"));
    EXPECT_FALSE(store->_removeFile("flataaaa"));

    // Both places: the fan-out one goes first.
    qvtest::writeFile(docPath() + "/bothaaaa", "flat");
    // Inserting goes to the fan-out place without touching the flat file of the same name. One
    // removal takes one file, so the two copies need two calls and the third finds nothing.
    ASSERT_TRUE(store->_insertBlob("fan", "bothaaaa"));
    EXPECT_TRUE(store->_removeFile("bothaaaa"));
    EXPECT_TRUE(fs::exists(docPath() + "/bothaaaa"));
    EXPECT_TRUE(store->_removeFile("bothaaaa"));
    EXPECT_FALSE(store->_removeFile("bothaaaa"));
}

TEST_F(DocumentServerTest, TheUpgradeDropsEachBlobsFirstLine) {
    Ref<DocumentServer> store = open();
    ASSERT_TRUE(store->_insertBlob("header\nbody\nmore", "upaaaaaa"));
    // The ten bytes include a zero byte and 0xFF. Taking off "h" and its newline must leave the
    // other eight, so the rest is copied by length and not as text.
    ASSERT_TRUE(store->_insertBlob(std::string("h\nbinary\0\xff", 10), "ubaaaaaa"));
    ASSERT_TRUE(store->_insertBlob(std::string(600, 'h') + "\ntail", "ucaaaaaa"));
    store->_updateAllFiles();
    EXPECT_EQ(store->_getFile("upaaaaaa"), "body\nmore");
    EXPECT_EQ(store->_getFile("ubaaaaaa"), std::string("binary\0\xff", 8));
    // A first line longer than 511 bytes loses its first 511 bytes only.
    EXPECT_EQ(store->_getFile("ucaaaaaa"), std::string(89, 'h') + "\ntail");
    // An upgrade does not know whether it ran before: a second run takes "body" off as if it were
    // a header. It must run once per blob.
    store->_upgradeFile("upaaaaaa");
    EXPECT_EQ(store->_getFile("upaaaaaa"), "more");
    store->_upgradeFile("missingk");
    EXPECT_FALSE(store->_getFile("missingk"));
}

// The character read from the file, here x, fills the sixth place, and counting goes on around it.
// From "99999xaa" the five 9s wrap to a, the carry skips x and the seventh place goes from a to b,
// giving "aaaaaxba".
TEST_F(DocumentServerTest, ADistributedServerKeepsItsCharacterInTheSixthPlace) {
    // The distributed seed is process-wide and stays once set: checked in a
    // child process.
    EXPECT_EXIT(
        {
            qvtest::writeFile(qvtest::storageRoot() + "/Databases/store.db/distributed", "x");
            ServerObject::checkDistributedFile((qvtest::storageRoot() + "/Databases/store.db/distributed").c_str());
            int faults = 0;
            auto expect = [&faults](const std::optional<std::string>& got, const char* want) {
                // A failed gtest expectation in the child would not reach the parent, so
                // mismatches are printed and counted, and the exit code carries the outcome. An
                // empty optional differs from every text, so a refused insert counts as a mismatch
                // too.
                if (got != want) {
                    std::fprintf(stderr, "got %s, want %s\n", got ? got->c_str() : "nothing", want);
                    ++faults;
                }
            };
            Ref<DocumentServer> store = make<DocumentServer>();
            store->initWithDB("store");
            expect(store->_insertBlob("1"), "aaaaaxaa");
            expect(store->_insertBlob("2"), "baaaaxaa");
            // The carry passes over the sixth place to the seventh.
            qvtest::writeFile(docPath() + "/.lastID", "99999xaa");
            store = make<DocumentServer>();
            store->initWithDB("store");
            expect(store->_insertBlob("3"), "aaaaaxba");
            // A counter written by another server takes this server's
            // character.
            qvtest::writeFile(docPath() + "/.lastID", "aaaaayaa");
            store = make<DocumentServer>();
            store->initWithDB("store");
            expect(store->_insertBlob("4"), "caaaaxaa");  // baaaaxaa is taken: skipped
            expect(qvtest::readFile(docPath() + "/.lastID"), "caaaaxaa");
            std::_Exit(faults == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DocumentServerTest, AStoreWithoutItsDirectoryEndsTheProcessAsAFailure) {
    // The process ends through exit, which runs the destructor of the test
    // installation: the child starts afresh with an installation of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Ref<DocumentServer> store = make<DocumentServer>();
            store->initWithDB("nodatabase");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // The flag holds for the whole process, so it is set back for the death tests that run after
    // this one.
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(DocumentServerTest, ThreadsStoreAndReadAtOnceWithoutSharingAKeyOrSeeingPartOfABlob) {
    Ref<DocumentServer> store = open();
    const std::string small(1000, 'A');
    const std::string large(30000, 'B');
    ASSERT_TRUE(store->_insertBlob(small, "sharedaa"));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    // Each thread appends to its own list, and the outer vector is sized beforehand and does not
    // grow, so no lock is needed. The lists are read after the joins.
    std::vector<std::vector<std::string>> keys(kThreads);
    std::atomic<int> torn{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string body = "blob " + std::to_string(t) + " " + std::to_string(i);
                std::optional<std::string> key = store->_insertBlob(body);
                if (key) keys[static_cast<size_t>(t)].push_back(*key + "=" + body);
            }
        });
    }
    std::thread rewriter([&] {
        // The two bodies differ in length and in letter, so a mixture of both or a shortened one
        // equals neither. The flag is cleared after the last rewrite and ends the reader's loop.
        for (int i = 0; i < 60; ++i) store->_insertBlob(i % 2 ? small : large, "sharedaa");
        writing = false;
    });
    std::thread reader([&] {
        while (writing) {
            std::optional<std::string> got = store->_getFile("sharedaa");
            // A missing blob counts as torn as well: replacing a blob must not leave a moment in
            // which its key has no file.
            if (!got || (*got != small && *got != large)) ++torn;
        }
    });
    for (std::thread& th : threads) th.join();
    rewriter.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    std::set<std::string> distinct;
    for (const auto& list : keys) {
        EXPECT_EQ(list.size(), static_cast<size_t>(kPerThread));
        for (const std::string& entry : list) {
            std::string key = entry.substr(0, entry.find('='));
            distinct.insert(key);
            EXPECT_EQ(store->_getFile(key.c_str()), entry.substr(entry.find('=') + 1));
        }
    }
    // 8 threads with 40 blobs each must give 320 different keys. A key given out twice would
    // shrink the set, and one of its two bodies would also fail the comparison above.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
    // With the writers finished, the file must hold the newest key. If threads could record their
    // keys out of order, an older one might be left on disk.
    EXPECT_EQ(lastID(), store->currentId());
}

} // namespace
} // namespace qv
