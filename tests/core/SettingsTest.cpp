/*
 * Follows settings from their files to the values the server uses. XQDefaults keeps a database's
 * pairs as alternating key and value lines, reads them at first use and writes them back through a
 * whole-file replacement, which is tested here on its own too. SrvDefaults holds a host's archived
 * dictionary, loaded from the installation directory or fetched through a connection to a
 * launcher, and HostSettings turns it into typed values with defaults and limits. The remote tests
 * install a connector that leads to an in-memory launcher and remove it afterwards. Tests that
 * need the installation directory get it from one shared function.
 */
#include "core/Dictionary.h"
#include "core/Paths.h"
#include "core/HostSettings.h"
#include "core/ReplaceFile.h"
#include "core/ServerObject.h"
#include "core/SrvDefaults.h"
#include "core/XQDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One installation directory for the whole process: the installation path is
// worked out once, so every test of a process must see the same one.
const std::string& installRoot() {
    // Static, so the directory lasts as long as the installation path that refers to it. The
    // function returns the path the server reports and not this directory, so the tests still
    // agree with the server when the path was fixed earlier.
    static qvtest::TempDir dir;
    // The first use of the installation path in this process fixes it; a
    // test file that ran earlier in the same process may have set it already.
    static const std::string root = (::setenv("QV_ROOT", dir.path().c_str(), 1), std::string(QV_databasePath()));
    return root;
}

// database.defaults --------------------------------------------------------

TEST(XQDefaults, ReadsPairsAndDropsAKeyWithoutValue) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    // Both lengths lie beyond what a line may hold: values are cut to 254 characters and keys to
    // 148.
    const std::string longValue(300, 'v');
    const std::string longKey(200, 'k');
    struct Case {
        const char* name;
        std::string text;
        Pairs expect;  // (key, value) looked up one by one
        // Counts stored pairs and not distinct keys: a repeated key gives 2, although a lookup
        // finds just the first of them.
        uint32_t count;
    } cases[] = {
        {"even", "a.BufferedPages\n40\na.ListPages\n30\n", {{"a.BufferedPages", "40"}, {"a.ListPages", "30"}}, 2},
        {"odd number of lines", "a\n1\nb\n2\nlonely\n", {{"a", "1"}, {"b", "2"}}, 2},
        {"single line", "lonely\n", {}, 0},
        {"empty", "", {}, 0},
        {"last value without newline", "a\n1\nb\n2", {{"a", "1"}, {"b", "2"}}, 2},
        {"empty value", "a\n\nb\n2\n", {{"a", ""}, {"b", "2"}}, 2},
        // An overlong line is cut, never split into a second line.
        {"long value", "a\n" + longValue + "\nb\n2\n", {{"a", std::string(254, 'v')}, {"b", "2"}}, 2},
        {"long key", longKey + "\n1\nb\n2\n", {{std::string(148, 'k'), "1"}, {"b", "2"}}, 2},
        {"first of a repeated key wins", "a\n1\na\n2\n", {{"a", "1"}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::writeFile(path, c.text);
        XQDefaults d(path);
        // Making the store does not touch the file; the first lookup loads it, which is why the
        // count is checked again after the lookups.
        EXPECT_EQ(d.count(), 0u);  // nothing read before first use
        for (const auto& [key, value] : c.expect) {
            const char* got = d.getDefault(key.c_str());
            ASSERT_NE(got, nullptr) << key;
            EXPECT_EQ(got, value);
        }
        EXPECT_EQ(d.count(), c.count);
        // In the cases without expected pairs, this lookup is the one that loads the file.
        EXPECT_EQ(d.getDefault("lonely"), nullptr);
        EXPECT_FALSE(d.isDirty());
    }
}

TEST(XQDefaults, MissingFileIsEmptyAndWritingCreatesIt) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    XQDefaults d(path);
    EXPECT_EQ(d.getDefault("t.BufferedPages"), nullptr);
    EXPECT_EQ(d.count(), 0u);
    // Setting a value works without a file: the store simply starts empty, and the write below
    // creates the file.
    EXPECT_TRUE(d.setDefault("t.BufferedPages", "40"));
    EXPECT_TRUE(d.writeDefaults());
    EXPECT_EQ(qvtest::readFile(path), "t.BufferedPages\n40\n");
}

TEST(XQDefaults, SetMarksDirtyAndRewritesEveryPairOnceInFirstSetOrder) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    qvtest::writeFile(path, "a.ListPages\n30\n");
    XQDefaults d(path);
    // The first call on this store is a set and not a lookup. The pair in the file must still be
    // loaded ahead of the new one, or the write would lose it.
    EXPECT_TRUE(d.setDefault("b.BufferedPages", "40"));
    EXPECT_TRUE(d.isDirty());
    EXPECT_TRUE(d.writeDefaults());
    EXPECT_FALSE(d.isDirty());

    // The same value again still counts as a change.
    EXPECT_TRUE(d.setDefault("b.BufferedPages", "40"));
    EXPECT_TRUE(d.isDirty());
    // A new value for a known key takes the place of the old one, so a.ListPages stays first in
    // the file.
    EXPECT_TRUE(d.setDefault("a.ListPages", "12"));
    EXPECT_TRUE(d.setDefault("c.Option", "x y"));
    EXPECT_STREQ(d.getDefault("a.ListPages"), "12");
    EXPECT_TRUE(d.writeDefaults());
    EXPECT_EQ(qvtest::readFile(path), "a.ListPages\n12\nb.BufferedPages\n40\nc.Option\nx y\n");

    d.readDefaults();
    EXPECT_FALSE(d.isDirty());
    // Reading again replaces what the store held; adding to it would give 6 pairs instead of 3.
    EXPECT_EQ(d.count(), 3u);
}

TEST(XQDefaults, RefusesWhatWouldShiftThePairs) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    qvtest::writeFile(path, "a\n1\n");
    // The file tells keys from values by line position alone. Key "x\ny" with value "1" would take
    // three lines, and the pairs after it would be read one line off. The length limits match what
    // reading keeps, 148 and 254, so an accepted pair comes back uncut.
    struct Case {
        const char* name;
        std::string key, value;
        bool accepted;
    } cases[] = {
        {"newline in key", "x\ny", "1", false},
        {"newline in value", "k", "1\n2", false},
        {"value ending in newline", "k", "1\n", false},
        {"key of 149", std::string(149, 'k'), "1", false},
        {"value of 255", "k", std::string(255, 'v'), false},
        {"key of 148", std::string(148, 'k'), "1", true},
        {"value of 254", "k", std::string(254, 'v'), true},
        {"empty value", "e", "", true},
    };
    // One store serves all the cases, so the checks after the loop also show that the refusals
    // left nothing behind.
    XQDefaults d(path);
    for (const Case& c : cases) {
        EXPECT_EQ(d.setDefault(c.key.c_str(), c.value.c_str()), c.accepted) << c.name;
    }
    EXPECT_FALSE(d.setDefault(nullptr, "1"));
    EXPECT_FALSE(d.setDefault("k", nullptr));
    EXPECT_STREQ(d.getDefault("a"), "1");  // an existing value is not touched by a refusal
    EXPECT_TRUE(d.writeDefaults());

    XQDefaults back(path);
    EXPECT_EQ(back.count(), 0u);
    EXPECT_STREQ(back.getDefault("a"), "1");
    EXPECT_STREQ(back.getDefault(std::string(148, 'k').c_str()), "1");
    EXPECT_EQ(back.getDefault("k"), std::string(254, 'v'));
    EXPECT_STREQ(back.getDefault("e"), "");
    // The pair from the file and the three accepted ones.
    EXPECT_EQ(back.count(), 4u);
}

TEST(XQDefaults, FailedWriteKeepsTheOldFileAndTheDirtyMark) {
    qvtest::TempDir dir;
    XQDefaults d(dir.file("missing-directory/database.defaults"));
    EXPECT_TRUE(d.setDefault("a", "1"));
    // The directory does not exist, so nothing can be written. The mark stays set because the
    // change is still held in memory alone.
    EXPECT_FALSE(d.writeDefaults());
    EXPECT_TRUE(d.isDirty());
}

TEST(XQDefaults, WritingAStoreNeverReadKeepsTheFilePairs) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    qvtest::writeFile(path, "a\n1\nb\n2\n");
    XQDefaults d(path);
    // The write has to load the file first; otherwise it would replace two pairs with an empty
    // store.
    EXPECT_TRUE(d.writeDefaults());
    EXPECT_EQ(qvtest::readFile(path), "a\n1\nb\n2\n");
}

// A path past 1,023 bytes is kept whole: read and written where it points,
// never at a cut path that names another file.
TEST(XQDefaults, LongPathsAreKeptWhole) {
    qvtest::TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
    // The length is built up from names of 200 characters, because common file systems limit a
    // single name to 255 bytes.
    fs::create_directories(deep);
    const std::string path = deep + "/database.defaults";
    ASSERT_GT(path.size(), 1023u);
    qvtest::writeFile(path, "orders.ListPages\n30\n");
    XQDefaults d(path);
    // The whole path is compared, since a cut one could still name a file that can be opened.
    EXPECT_EQ(std::string(d.fileName()), path);
    EXPECT_STREQ(d.getDefault("orders.ListPages"), "30");
    ASSERT_TRUE(d.setDefault("orders.BufferedPages", "80"));
    ASSERT_TRUE(d.writeDefaults());
    EXPECT_EQ(qvtest::readFile(path), "orders.ListPages\n30\norders.BufferedPages\n80\n");
}

TEST(XQDefaults, ServerStoreLivesInTheDatabaseDirectory) {
    const std::string& root = installRoot();
    // The path of a store made without an argument contains the database name, so the name must be
    // set before the store is made.
    ServerObject::setDatabaseName("sales");
    fs::create_directories(root + "/Databases/sales.db");
    const std::string path = root + "/Databases/sales.db/database.defaults";
    qvtest::writeFile(path, "orders.BufferedPages\n80\n");
    XQDefaults d;
    EXPECT_EQ(std::string(d.fileName()), path);
    EXPECT_STREQ(ServerObject::defaultObject()->getDefault("orders.BufferedPages"), "80");
    // Two calls return the same object, so a value set through one is seen through the other.
    EXPECT_EQ(ServerObject::defaultObject(), ServerObject::defaultObject());
}

// Replacing files ------------------------------------------------------------

TEST(ReplaceFile, ReplacesWholeAndKeepsPermissions) {
    qvtest::TempDir dir;
    const std::string path = dir.file("f");
    // Longer than the new contents, so that a tail left over from the old file would be noticed.
    qvtest::writeFile(path, "old contents that are longer");
    ::chmod(path.c_str(), 0600);
    // Five bytes with a NUL in the middle: the string's length must be used, since C string
    // handling would stop after "new".
    EXPECT_TRUE(QV_replaceFile(path.c_str(), std::string("new\0x", 5)));
    EXPECT_EQ(qvtest::readFile(path), std::string("new\0x", 5));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One entry in the directory means that no temporary file was left beside the replaced one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, FailureLeavesTheOldStateAndNoTemporaryFile) {
    qvtest::TempDir dir;
    EXPECT_FALSE(QV_replaceFile(dir.file("none/f").c_str(), "x"));
    EXPECT_FALSE(QV_replaceFile(nullptr, "x"));
    EXPECT_FALSE(QV_replaceFile("", "x"));
    // A directory in the way: the rename fails and the directory stays.
    fs::create_directory(dir.file("d"));
    qvtest::writeFile(dir.file("d/inside"), "kept");
    // A file cannot be renamed over a directory. The temporary file must be gone after the
    // failure, which the count of one entry below confirms.
    EXPECT_FALSE(QV_replaceFile(dir.file("d").c_str(), "x"));
    EXPECT_EQ(qvtest::readFile(dir.file("d/inside")), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// _Exit ends the process without running destructors or exit handlers, much as a crash would. The
// code 0 tells the parent that the hook was reached.
void stopHere(const char*) { std::_Exit(0); }

TEST(ReplaceFile, ACrashBeforeTheRenameLeavesTheOldFile) {
    qvtest::TempDir dir;
    const std::string path = dir.file("database.defaults");
    qvtest::writeFile(path, "a\n1\n");
    XQDefaults d(path);
    ASSERT_TRUE(d.setDefault("b", "2"));
    // The statement runs in a child process, so the hook is set there and not in the parent. The
    // parent's store still holds the unwritten pair, and its own write below goes through to the
    // end.
    EXPECT_EXIT(
        {
            testhooks::setReplaceFileHook(stopHere);
            d.writeDefaults();
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(qvtest::readFile(path), "a\n1\n");
    EXPECT_TRUE(d.writeDefaults());
    EXPECT_EQ(qvtest::readFile(path), "a\n1\nb\n2\n");
}

// QvDefaults read directly ----------------------------------------------------

TEST(SrvDefaults, DirectLoadReadsTheArchivedDictionary) {
    const std::string& root = installRoot();
    const std::string path = root + "/QvDefaults";
    EXPECT_EQ(SrvDefaults::localFilePath(), path);

    ::unlink(path.c_str());
    // A missing file gives an empty store and not a null pointer. A null host name marks a store
    // that was loaded directly.
    auto missing = SrvDefaults::newDirectLoad();
    EXPECT_EQ(missing->hostName(), nullptr);
    EXPECT_EQ(missing->getDefault("Executors"), nullptr);

    qvtest::writeFile(path, "not an archive");
    // Contents that cannot be decoded count as no settings at all, so lookups find nothing.
    EXPECT_EQ(SrvDefaults::newDirectLoad()->getDefault("Executors"), nullptr);

    // "Data" is stored as bytes. The key is there, but getDefault hands out texts only and returns
    // null for it.
    qvtest::writeFile(path, encode(Dictionary{{"Executors", "7"}, {"Data", Value::bytes("x")}}));
    auto store = SrvDefaults::newDirectLoad();
    EXPECT_STREQ(store->getDefault("Executors"), "7");
    EXPECT_EQ(store->getDefault("Data"), nullptr);  // not a text
    EXPECT_EQ(store->getDefault(nullptr), nullptr);

    // Set changes the store only; readDefaults goes back to the file.
    store->setDefault("Executors", "9");
    EXPECT_STREQ(store->getDefault("Executors"), "9");
    store->readDefaults();
    EXPECT_STREQ(store->getDefault("Executors"), "7");
    store->freeDefaults();
    // Freed settings are loaded again by the next lookup, so the value from the file is back.
    EXPECT_STREQ(store->getDefault("Executors"), "7");
}

TEST(HostSettings, EveryKeyWithItsDefaultAndLimits) {
    const std::string& root = installRoot();
    struct Case {
        const char* name;
        // The dictionary becomes the settings file of the case; an empty one leaves each setting
        // at its default.
        Dictionary file;
        void (*check)(const HostSettings&);
    } cases[] = {
        {"defaults", {},
         [](const HostSettings& s) {
             EXPECT_EQ(s.date, "0");
             EXPECT_EQ(s.time, "0");
             EXPECT_EQ(s.moneyPrefix, "$");
             EXPECT_EQ(s.moneyPostfix, "");
             EXPECT_EQ(s.calendarFormat, "%m.%d.%y %H:%M %Z");
             EXPECT_EQ(s.sortChars, "abcdefghijklmnopqrstuvwxyz0123456789");
             EXPECT_EQ(s.sortCharsCaps, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
             EXPECT_FALSE(s.customSortOrder);
             // The default of 5 applies when the key is absent. A key that is there but is no
             // number, such as "many", ends at the lower limit of 1, and numbers above 100 end at
             // 100.
             EXPECT_EQ(s.executors, 5);
             EXPECT_FALSE(s.disableNet || s.disableEar || s.cleanupOnExit || s.logSQL);
             EXPECT_EQ(s.cleanupTime, -1000);
             EXPECT_EQ(s.logSQLFile, "");
         }},
        {"executors 0", {{"Executors", "0"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 1); }},
        {"executors -3", {{"Executors", "-3"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 1); }},
        {"executors text", {{"Executors", "many"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 1); }},
        {"executors 500", {{"Executors", "500"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 100); }},
        {"executors huge", {{"Executors", "99999999999999"}},
         [](const HostSettings& s) { EXPECT_EQ(s.executors, 100); }},
        {"executors 100", {{"Executors", "100"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 100); }},
        {"executors 7", {{"Executors", "7"}}, [](const HostSettings& s) { EXPECT_EQ(s.executors, 7); }},
        {"sort chars alone", {{"SortChars", "zyx"}},
         [](const HostSettings& s) {
             // The two sort lists are accepted only as a pair of equal length, since a position in
             // one must have its partner in the other. Otherwise both go back to the defaults.
             EXPECT_FALSE(s.customSortOrder);
             EXPECT_EQ(s.sortChars, "abcdefghijklmnopqrstuvwxyz0123456789");
         }},
        {"sort lists of unequal length", {{"SortChars", "zyx"}, {"SortCharsCaps", "ZY"}},
         [](const HostSettings& s) {
             EXPECT_FALSE(s.customSortOrder);
             EXPECT_EQ(s.sortCharsCaps, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
         }},
        {"sort lists", {{"SortChars", "zyx"}, {"SortCharsCaps", "ZYX"}},
         [](const HostSettings& s) {
             EXPECT_TRUE(s.customSortOrder);
             EXPECT_EQ(s.sortChars, "zyx");
             EXPECT_EQ(s.sortCharsCaps, "ZYX");
         }},
        {"flags", {{"DisableNet", "1"}, {"DisableEar", "10"}, {"CleanupOnExit", "0"}, {"LogSQL", "yes"}},
         [](const HostSettings& s) {
             // "1" and "10" turn a flag on; "0" and the word "yes" leave it off.
             EXPECT_TRUE(s.disableNet);
             EXPECT_TRUE(s.disableEar);
             EXPECT_FALSE(s.cleanupOnExit);
             EXPECT_FALSE(s.logSQL);
         }},
        {"cleanup time", {{"CleanupTime", "600"}, {"CleanupOnExit", "1"}},
         [](const HostSettings& s) {
             EXPECT_EQ(s.cleanupTime, 600);
             EXPECT_TRUE(s.cleanupOnExit);
         }},
        {"empty calendar format", {{"CalendarFormat", ""}, {"Date", "3"}, {"Time", "1"}},
         [](const HostSettings& s) {
             // An empty format is replaced by the default, whereas an empty money prefix, further
             // down, is kept as a value of its own and does not turn back into "$".
             EXPECT_EQ(s.calendarFormat, "%m.%d.%y %H:%M %Z");
             EXPECT_EQ(s.date, "3");
             EXPECT_EQ(s.time, "1");
         }},
        {"money", {{"MoneyPrefix", ""}, {"MoneyPostfix", " EUR"}},
         [](const HostSettings& s) {
             EXPECT_EQ(s.moneyPrefix, "");
             EXPECT_EQ(s.moneyPostfix, " EUR");
         }},
        {"external log", {{"LogSQL", "1"}, {"LogSQLFile", "/var/log"}},
         [](const HostSettings& s) {
             EXPECT_TRUE(s.logSQL);
             // The log path is the configured directory, a slash and the database name. In the
             // next case the directory is cut at its newline before the name is added.
             EXPECT_EQ(s.externalLogPath("sales"), "/var/log/sales");
         }},
        {"external log cut at newline", {{"LogSQLFile", "/var/log\n/etc"}},
         [](const HostSettings& s) { EXPECT_EQ(s.externalLogPath("sales"), "/var/log/sales"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::writeFile(root + "/QvDefaults", encode(c.file));
        // A new store for each case, so it reads the file just written and carries nothing over
        // from the case before.
        auto store = SrvDefaults::newDirectLoad();
        c.check(HostSettings::read(*store));
    }
}

// QvDefaults through a launcher ---------------------------------------------

// Answers the two settings actions of a host's launcher the way the launcher
// does, over its own in-memory settings file.
struct FakeLauncher {
    // Without a value the launcher still replies, but its reply has no "data" entry.
    std::optional<std::string> file;
    std::string password = "secret";
    // When false, the connection is made but requests get no reply, unlike the host "unreachable",
    // where there is no connection.
    bool answers = true;
    std::vector<std::pair<std::string, std::string>> connects;  // service, host

    // Returning nothing stands for a missing reply; this also happens for an unknown action and
    // for a set request without data.
    std::optional<Dictionary> deliver(const Dictionary& request) {
        if (!answers) return std::nullopt;
        const std::string action = request.textOr("action");
        if (action == "getDatabasePreferences") {
            Dictionary reply{{"parameter", ""}, {"action", "databasePreferences"}};
            if (file) reply["data"] = Value::bytes(*file);
            return reply;
        }
        if (action == "setDatabasePreferences") {
            const std::string* data = request.data("data");
            if (!data) return std::nullopt;
            // The password travels in "parameter" and is checked before the file is touched, so a
            // refused write leaves the settings as they were.
            if (request.textOr("parameter") != password) return Dictionary{{"result", "failed"}};
            file = *data;
            return Dictionary{{"result", "succeed"}};
        }
        return std::nullopt;
    }
};

// Carries requests to the launcher without a copy: it keeps a reference, so the launcher must
// outlive the link.
class LauncherLink : public SrvDefaults::Connection {
public:
    explicit LauncherLink(FakeLauncher& l) : launcher_(l) {}
    std::optional<Dictionary> sendDictionary(const Dictionary& request) override {
        return launcher_.deliver(request);
    }

private:
    FakeLauncher& launcher_;
};

class RemoteSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // The connector is shared by the whole process and refers to this fixture. TearDown has to
        // remove it, or a later store would call into a fixture that no longer exists.
        SrvDefaults::setConnector([this](const std::string& service, const std::string& host)
                                      -> std::unique_ptr<SrvDefaults::Connection> {
            // Noted before the host is checked, so attempts that fail are recorded too.
            launcher.connects.emplace_back(service, host);
            if (host == "unreachable") return nullptr;
            return std::make_unique<LauncherLink>(launcher);
        });
    }
    void TearDown() override { SrvDefaults::setConnector(nullptr); }
    FakeLauncher launcher;
};

TEST_F(RemoteSettings, ReadsThroughTheHostsLauncherOnFirstUse) {
    launcher.file = encode(Dictionary{{"Executors", "12"}, {"Date", "2"}});
    auto store = SrvDefaults::newForHost("hostb");
    EXPECT_STREQ(store->hostName(), "hostb");
    EXPECT_TRUE(launcher.connects.empty());  // nothing read yet
    EXPECT_STREQ(store->getDefault("Executors"), "12");
    EXPECT_STREQ(store->getDefault("Date"), "2");
    // Two lookups but one connection: the dictionary is fetched once and then kept.
    ASSERT_EQ(launcher.connects.size(), 1u);
    EXPECT_EQ(launcher.connects[0], std::make_pair(std::string("qvstarter"), std::string("hostb")));
}

TEST_F(RemoteSettings, NothingToReadGivesAnEmptyStore) {
    struct Case {
        const char* name;
        const char* host;
        // The first two cases have usable settings on the launcher's side, so an empty store there
        // comes from the failed exchange and not from an empty file.
        std::optional<std::string> file;
        bool answers;
    } cases[] = {
        {"unreachable", "unreachable", encode(Dictionary{{"Executors", "12"}}), true},
        {"no reply", "hostb", encode(Dictionary{{"Executors", "12"}}), false},
        {"no data in reply", "hostb", std::nullopt, true},
        {"data not an archive", "hostb", std::string("garbage"), true},
    };
    for (const Case& c : cases) {
        launcher.file = c.file;
        launcher.answers = c.answers;
        auto store = SrvDefaults::newForHost(c.host);
        EXPECT_EQ(store->getDefault("Executors"), nullptr) << c.name;
        // An empty store reads like one without keys, so the setting falls back to 5 and not to
        // the 12 held by the launcher.
        EXPECT_EQ(HostSettings::read(*store).executors, 5) << c.name;
    }
}

TEST_F(RemoteSettings, WriteAnswersOneZeroOrMinusOne) {
    launcher.file = encode(Dictionary{{"Executors", "12"}});
    auto store = SrvDefaults::newForHost("hostb");
    // Set before anything was read. The write below still sends Executors along with Time, so the
    // launcher's settings must have been fetched first and the change laid over them.
    store->setDefault("Time", "1");

    ::testing::internal::CaptureStdout();
    // The result is 1 when the launcher accepts, 0 when it refuses or does not reply, and -1 when
    // no connection can be made.
    EXPECT_EQ(store->writeDefaultsWithPassword("wrong"), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("writeDefaultDictionary RETURN = "), std::string::npos);
    EXPECT_NE(out.find("failed"), std::string::npos);
    EXPECT_EQ(out.find("wrong"), std::string::npos);  // the password is never printed
    EXPECT_EQ(*decode(*launcher.file), (Dictionary{{"Executors", "12"}}));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), 1);
    ::testing::internal::GetCapturedStdout();
    // The refused attempt did not discard the change: the same store now sends it with the right
    // password, and the older key survives.
    EXPECT_EQ(*decode(*launcher.file), (Dictionary{{"Executors", "12"}, {"Time", "1"}}));

    launcher.answers = false;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), 0);
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(SrvDefaults::newForHost("unreachable")->writeDefaultsWithPassword("secret"), -1);
    SrvDefaults::setConnector(nullptr);
    // With no connector installed a connection cannot be made, which gives the same -1 as an
    // unreachable host.
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), -1);
}

TEST_F(RemoteSettings, ADirectStoreWritesThroughThisHostsLauncher) {
    ::unlink((installRoot() + "/QvDefaults").c_str());
    // The settings file was removed just before, so the store starts empty and the launcher should
    // receive the one key set below.
    auto store = SrvDefaults::newDirectLoad();
    store->setDefault("Executors", "3");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(store->writeDefaultsWithPassword("secret"), 1);
    ::testing::internal::GetCapturedStdout();
    // A direct store reads from the file, so the one recorded connection belongs to the write.
    ASSERT_EQ(launcher.connects.size(), 1u);
    EXPECT_EQ(launcher.connects[0].second, "");
    EXPECT_EQ(*decode(*launcher.file), (Dictionary{{"Executors", "3"}}));
}

} // namespace
} // namespace qv
