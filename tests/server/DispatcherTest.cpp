// The request dispatcher over real loopback connections: each action's
// reply before and after the login, requests lacking a key, the login.
#include "server/ServerFixture.h"

#include "core/Digest.h"
#include "core/QVList.h"
#include "core/ReplicationChannel.h"
#include "storage/Table.h"

#include <atomic>
#include <future>

using namespace qv;
using namespace qvtest;

namespace {

// The reply as one comparable text: "nil" or "key=value;..." (data shown
// by its length).
std::string shape(const std::optional<Dictionary>& reply) {
    // A missing reply and an empty one stay distinct: no value gives "nil", while a dictionary
    // without keys falls through the loop and gives "", which is what call_terminate answers after
    // a login.
    if (!reply) return "nil";
    std::string out;
    for (const auto& [key, value] : *reply) {
        // Pairs are joined in the dictionary's own iteration order, so the expected texts must
        // list their keys in that order, for example action, data, parameter. Three bytes of blob
        // data under "data" become "data=<3 bytes>;", which also keeps binary content out of
        // failure messages.
        out += key + "=" + (value.isData() ? "<" + std::to_string(value.str().size()) + " bytes>" : value.str()) + ";";
    }
    return out;
}

// One row of a request table: what is sent, and the shape() text its reply must have.
struct Case {
    Dictionary request;
    std::string reply;
};

} // namespace

TEST_F(Served, EveryActionBeforeTheLogin) {
    auto c = connect();
    // Without a login an unknown action and a refused one look the same, both "nil". Only after
    // the login does an unknown action get an error text of its own.
    const std::vector<Case> cases = {
        {{{"action", "isReady"}}, "result=succeed;"},
        {{{"action", "ready"}}, "action=done;"},
        // No callback connection to make a notification client of.
        {{{"action", "call_notificationPort"}}, "result=failed;"},
        // Replication, shutdown and blobs need a login ("admin" for the first two).
        {{{"action", "call_replicateToPort"}}, "nil"},
        {{{"action", "call_terminate"}}, "nil"},
        {{{"action", "call_getFile"}, {"fileKey", "aaaaaaaa"}}, "nil"},
        {{{"action", "setMaxBufferSize"}, {"size", "10"}}, "nil"},
        {{{"action", "call_executeSQL"}, {"SQLCommand", "select login from _SYS_USERS"}}, "nil"},
        {{{"action", "call_removeFile"}, {"fileKey", "aaaaaaaa"}}, "nil"},
        {{{"action", "call_insertFile"}, {"parameter", "x"}, {"data", Value::bytes("abc")}}, "nil"},
        {{{"action", "call_insertFileKey"}, {"parameter", "aaaaaaaa"}, {"data", Value::bytes("abc")}}, "nil"},
        {{{"action", "call_hostName"}}, "nil"},
        {{{"action", "call_serverID"}}, "nil"},
        {{{"action", "call_message"}}, "nil"},
        {{{"action", "no_such_action"}}, "nil"},
        {{{"parameter", "no action at all"}}, "nil"},
    };
    // All rows share this one assertion, so the request is printed too; otherwise a failure would
    // not show which action it belongs to.
    for (const Case& k : cases) EXPECT_EQ(shape(c->sendDictionary(k.request)), k.reply) << shape(k.request);
}

// The rows run in order over one connection and build on each other: "bbbbbbbb" is stored, read
// back as 3 bytes, removed, and then no longer found. call_message stands before any failing SQL
// because it expects an empty message. Keep these orders when adding rows.
TEST_F(Served, EveryActionAfterTheLogin) {
    // Atomic because the handler is called by the server, possibly on another thread than the one
    // that reads the count below.
    std::atomic<int> terminated{0};
    // The handler only counts, so the server goes on serving after call_terminate, and the blob
    // requests at the end of the test still get their answers.
    server.server()->setTerminateHandler([&] { ++terminated; });
    auto c = login();
    // Host and identifier are asked of the server object itself, so the table needs no fixed text
    // for values that depend on where the test runs.
    const std::string host = std::string("result=") + server.server()->currentHost() + ";";
    const std::string id = std::string("result=") + ServerObject::serverIdentifier() + ";";
    const std::vector<Case> cases = {
        {{{"action", "isReady"}}, "result=succeed;"},
        {{{"action", "ready"}}, "action=done;"},
        {{{"action", "call_hostName"}}, host},
        {{{"action", "call_serverID"}}, id},
        {{{"action", "call_message"}}, "result=;"},
        {{{"action", "setMaxBufferSize"}, {"size", "4096"}}, "result=succeed;"},
        {{{"action", "setMaxBufferSize"}, {"size", "-1"}}, "result=failed;"},
        {{{"action", "setMaxBufferSize"}, {"size", "12abc"}}, "result=failed;"},
        {{{"action", "call_getFile"}, {"fileKey", "aaaaaaaa"}}, "result=failed;"},
        {{{"action", "call_removeFile"}, {"fileKey", "aaaaaaaa"}}, "result=failed;"},
        {{{"action", "call_insertFileKey"}, {"parameter", "bbbbbbbb"}, {"data", Value::bytes("abc")}},
         "result=success;"},
        {{{"action", "call_getFile"}, {"fileKey", "bbbbbbbb"}}, "action=object;data=<3 bytes>;parameter=object;"},
        {{{"action", "call_removeFile"}, {"fileKey", "bbbbbbbb"}}, "result=succeed;"},
        {{{"action", "call_getFile"}, {"fileKey", "bbbbbbbb"}}, "result=failed;"},
        // Keys the blob store does not accept reach no file.
        {{{"action", "call_insertFileKey"}, {"parameter", "../../x"}, {"data", Value::bytes("abc")}},
         "result=failed;"},
        {{{"action", "call_getFile"}, {"fileKey", "../database.dbs"}}, "result=failed;"},
        {{{"action", "call_removeFile"}, {"fileKey", "/etc/passwd"}}, "result=failed;"},
        {{{"action", "call_replicateToPort"}}, "result=failed;"},
        {{{"action", "call_notificationPort"}}, "result=failed;"},
        {{{"action", "call_executeSQL"}, {"SQLCommand", "select login, fullname from _SYS_USERS"}},
         "action=done;data=<12 bytes>;parameter=1;"},
        {{{"action", "call_executeSQL"}, {"SQLCommand", "frobnicate the table"}},
         "action=done;error=SQL ERROR - [position 0, near 'frobnicate'] Unrecognized command.;"},
        {{{"action", "no_such_action"}}, "error=communication command not found;"},
        {{{"parameter", "no action at all"}}, "error=communication command not found;"},
        {{{"action", "call_terminate"}}, ""},
    };
    for (const Case& k : cases) EXPECT_EQ(shape(c->sendDictionary(k.request)), k.reply) << shape(k.request);
    // Read at once, without waiting: the handler must have run exactly once by the time the reply
    // to call_terminate, the last row, has come back.
    EXPECT_EQ(terminated.load(), 1);

    // Unlike call_insertFileKey, where the caller names the key in "parameter", call_insertFile
    // returns a key under "result". It has 8 characters, like the hand-written keys above, and
    // must fetch the same bytes again.
    std::optional<Dictionary> stored =
        c->sendDictionary({{"action", "call_insertFile"}, {"parameter", "x"}, {"data", Value::bytes("hello")}});
    ASSERT_TRUE(stored);
    std::string key = stored->textOr("result");
    EXPECT_EQ(key.size(), 8u);
    std::optional<Dictionary> back = c->sendDictionary({{"action", "call_getFile"}, {"fileKey", key}});
    ASSERT_TRUE(back && back->data("data"));
    EXPECT_EQ(*back->data("data"), "hello");
}

TEST_F(Served, AQueryReplyCarriesItsRowsAndAFailureItsMessage) {
    auto c = login();
    std::optional<Dictionary> r =
        c->sendDictionary({{"action", "call_executeSQL"}, {"SQLCommand", "select login, fullname from _SYS_USERS"}});
    ASSERT_TRUE(r && r->data("data"));
    // Each field ends with a NUL byte, so one row of two fields takes 5+1+5+1 = 12 bytes. The
    // explicit length is needed because a std::string built from the bare literal would stop at
    // the first NUL.
    EXPECT_EQ(*r->data("data"), std::string("admin\0admin\0", 12));
    r = c->sendDictionary({{"action", "call_executeSQL"}, {"SQLCommand", "select login from NOWHERE"}});
    ASSERT_TRUE(r);
    // A statement that fails without producing rows has no "data" key at all, rather than an empty
    // one, so a client can tell it from a query that matched nothing.
    EXPECT_FALSE(r->has("data"));
    EXPECT_NE(r->textOr("error").find("table 'NOWHERE' does not exist."), std::string::npos) << shape(r);
    // The error text outlives its own reply: a later call_message on the same connection returns
    // it under "result".
    r = c->sendDictionary({{"action", "call_message"}});
    ASSERT_TRUE(r);
    EXPECT_NE(r->textOr("result").find("table 'NOWHERE' does not exist."), std::string::npos);
}

TEST_F(Served, OnlyTheNotificationRegistrationIsAnsweredDuringTheStartUp) {
    auto c = connect();
    // The flag is static and so shared by the whole process. It must be true again before the test
    // ends, or requests of later tests would be held back as well.
    server::ServerObject::setServerStarted(false);
    // sendDictionary blocks until its reply arrives, so the held request needs a thread of its
    // own. std::launch::async forces one; a deferred call would not start before get(), and
    // wait_for would report deferred instead of timeout.
    auto ready = std::async(std::launch::async, [&] { return shape(c->sendDictionary({{"action", "isReady"}})); });
    EXPECT_EQ(ready.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // This goes out on the connection whose isReady is still pending, so the answer also shows
    // that a waiting request does not hold up a later one, and that replies find their own request
    // rather than arriving in sending order.
    EXPECT_EQ(shape(c->sendDictionary({{"action", "call_notificationPort"}})), "result=failed;");
    // The release comes before the assertion that may leave the test, because the destructor of a
    // future from std::async waits for its thread, which waits for this flag.
    server::ServerObject::setServerStarted(true);
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(ready.get(), "result=succeed;");
}

TEST_F(Served, AFailedStatementThatLeftRowsStillSaysWhy) {
    auto c = login();
    std::optional<Dictionary> r = c->sendDictionary({{"action", "call_executeSQL"}, {"SQLCommand", "NEWID FOR broken"}});
    ASSERT_TRUE(r && r->data("data"));
    // Rows and error arrive in the same reply here. "id-broken" is 9 characters plus the closing
    // NUL, hence 10 bytes.
    EXPECT_EQ(*r->data("data"), std::string("id-broken\0", 10));
    EXPECT_EQ(r->textOr("parameter"), "1");
    EXPECT_NE(r->textOr("error").find("Seed file unreadable."), std::string::npos) << shape(r);
    r = c->sendDictionary({{"action", "call_executeSQL"}, {"SQLCommand", "NEWID FOR _SYS_USERS"}});
    ASSERT_TRUE(r && r->data("data"));
    // The next statement succeeds on the same connection, and the error of the previous one must
    // not leak into its reply.
    EXPECT_FALSE(r->has("error"));
    EXPECT_EQ(r->textOr("parameter"), "1");
}

TEST_F(Served, ARequestLackingAKeyGetsNoAnswer) {
    auto c = login();
    // Each row leaves out one key its action needs. A missing key is treated differently from a
    // bad value: setMaxBufferSize without "size" gets no reply, while "size" = "-1" is answered
    // with result=failed.
    const std::vector<Dictionary> lacking = {
        {{"action", "call_getFile"}},
        {{"action", "setMaxBufferSize"}},
        {{"action", "call_executeSQL"}},
        {{"action", "call_removeFile"}},
        {{"action", "call_insertFile"}, {"data", Value::bytes("x")}},
        {{"action", "call_insertFile"}, {"parameter", "x"}},
        {{"action", "call_insertFileKey"}, {"data", Value::bytes("x")}},
        {{"action", "call_insertFileKey"}, {"parameter", "cccccccc"}},
    };
    for (const Dictionary& request : lacking) EXPECT_EQ(shape(c->sendDictionary(request)), "nil") << shape(request);
    // A login lacking any of its keys fails; nothing is read that is not there.
    for (const char* key : {"dblogin", "dbpassword", "userlogin", "hostName", "databaseName", "processId"}) {
        // Empty login and password make a registration that succeeds when complete, so the failure
        // can only come from the erased key. The code is -1 here, against 6 for a login that is
        // complete but refused.
        Dictionary request = registration("", "");
        request.erase(key);
        EXPECT_EQ(shape(c->sendDictionary(request)), "error=-1;result=failed;") << key;
        // A value of the wrong kind is no value either.
        request[key] = Dictionary{{"nested", "x"}};
        EXPECT_EQ(shape(c->sendDictionary(request)), "error=-1;result=failed;") << key;
    }
    // The connection stays logged in as before.
    EXPECT_EQ(shape(c->sendDictionary({{"action", "call_message"}})), "result=;");
}

// The accounts are created through SQL by the admin connection, then each pair of login and
// password is tried over a connection of its own.
TEST_F(Served, LoginCases) {
    auto admin = login();
    const std::string secret = passwordDigest("secret");
    // This password holds a quote and a backslash, q'\pw once C++ has read the literal, to show
    // that such characters survive the way from client to comparison.
    const std::string quoted = passwordDigest("q'\\pw");
    // Escapes are read twice: C++ turns o''b\\\\x into o''b\\x, and SQL turns that into o'b\x, the
    // login used in the cases below. The password column takes digests, not passwords. Both twins
    // carry an empty password, so either row alone would match an empty one.
    for (const std::string& sql : std::vector<std::string>{
             "insert into _SYS_USERS (login, password, usergroup, fullname) values ('joe', '" + secret +
                 "', 'staff', 'Joe')",
             std::string("insert into _SYS_USERS (login, password, usergroup, fullname) values ('o''b\\\\x', '") +
                 quoted + "', 'quoted', 'O')",
             "insert into _SYS_USERS (login, password, usergroup, fullname) values ('twin', '', 'a', 'T1')",
             "insert into _SYS_USERS (login, password, usergroup, fullname) values ('twin', '', 'b', 'T2')",
         }) {
        std::optional<Dictionary> r = admin->sendDictionary({{"action", "call_executeSQL"}, {"SQLCommand", sql}});
        // Both twin rows have to go in, since the table accepts duplicate logins; without the
        // second, the refusal expected for twin would not be tested.
        ASSERT_TRUE(r && !r->has("error")) << shape(r);
    }
    struct Login {
        std::string login, password, reply;
    };
    // The quote in "' or '1'='1" must be taken as part of the name and not end an SQL literal, or
    // the condition would match existing rows. The 52-character login is longer than the 20
    // characters of the login column and must simply fail.
    const std::vector<Login> cases = {
        {"", "", "result=succeed;"},
        {"", "anything", "result=succeed;"},  // the empty login is admin with the empty digest
        {"admin", "", "result=succeed;"},
        {"admin", "x", "error=6;result=failed;"},
        {"joe", "secret", "result=succeed;"},
        {"joe", "Secret", "error=6;result=failed;"},
        {"joe", "", "error=6;result=failed;"},
        {"o'b\\x", "q'\\pw", "result=succeed;"},
        {"o'b", "q'\\pw", "error=6;result=failed;"},
        {"o'b\\x", "q'\\p", "error=6;result=failed;"},
        {"' or '1'='1", "", "error=6;result=failed;"},
        {"nobody", "", "error=6;result=failed;"},
        {"twin", "", "error=6;result=failed;"},  // two rows match
        {std::string(52, 'a'), "", "error=6;result=failed;"},
    };
    for (const Login& k : cases) {
        // A failed login leaves an earlier one on the same connection in force, so each case
        // starts on a new connection and no result carries over.
        auto c = connect();
        EXPECT_EQ(shape(c->sendDictionary(registration(k.login, k.password))), k.reply) << k.login << "/" << k.password;
    }
    // The digest never reaches the message log.
    std::string log = readFile(install.root.file("logs/shop.xqlog"));
    // The variable holds the digest, not the password. It travelled inside the insert for joe and
    // was compared during his logins, so either path could have written it out.
    EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(Served, ALoggedInClientIsListedUntilItsConnectionEnds) {
    auto count = [] {
        // Connections enter and leave the list while the server runs, so it is read under the
        // control lock. The guard ends with each call, which leaves the lock free between the
        // polls below.
        std::lock_guard guard(ServerObject::controlLock());
        return ServerObject::connectionList()->count();
    };
    // Other connections may already be listed, so the test compares against this starting count
    // instead of fixed numbers.
    const uint32_t before = count();
    auto a = login();
    auto b = login("admin", "");
    EXPECT_EQ(count(), before + 2);
    a->invalidate();
    // The entry goes some time after invalidate() returns, hence the polling. Ending the
    // connections one by one shows that the first takes only its own entry with it.
    EXPECT_TRUE(eventually([&] { return count() == before + 1; }, 10));
    b->invalidate();
    EXPECT_TRUE(eventually([&] { return count() == before; }, 10));
}

TEST_F(Served, ANewDatabaseHasItsSystemTablesRowByRow) {
    const std::vector<std::string> expected = server::ServerObject::systemTableStatements();
    std::vector<std::string> log = commandLog();
    // Must stop the test when it fails: the next line forms log.begin() + expected.size(), which
    // would run past the end of a shorter log. Entries after the system table statements are
    // allowed.
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
    // The rows as the real SELECT reads them back.
    EXPECT_EQ(rows("select login, fullname, usergroup, password from _SYS_USERS"),
              (Rows{{"admin", "admin", "admin", ""}}));
    for (const char* name : {"_SYS_TABLES", "_SYS_RELATIONSHIP", "_SYS_USERS", "_SYS_PERM"})
        EXPECT_FALSE(rows(("select fieldname from _SYS_TABLES where tablename = '" + std::string(name) + "'").c_str()).empty()) << name;
    // The user table's catalogue rows: the six hidden columns, then its own.
    Rows users = rows("select fieldname, type, length from _SYS_TABLES where tablename = '_SYS_USERS'");
    EXPECT_EQ(users, (Rows{{"_rowid", "Q", "8"},
                           {"_lock", "*", "3"},
                           {"_owner", "*", "30"},
                           {"_created", "!", "8"},
                           {"_timestamp", "l", "4"},
                           {"_version", "l", "4"},
                           {"login", "*", "20"},
                           {"fullname", "*", "50"},
                           {"usergroup", "*", "20"},
                           {"password", "*", "20"}}));
    // "*" stands for users without rows of their own. It has select on two tables and no row for
    // _SYS_USERS, which is why a plain user cannot read the logins.
    EXPECT_EQ(rows("select name, table, p_select, p_insert, p_update, p_delete from _SYS_PERM order by table"),
              (Rows{{"*", "_SYS_PERM", "1", "0", "0", "0"},
                    {"admin", "_SYS_PERM", "1", "1", "1", "1"},
                    {"*", "_SYS_TABLES", "1", "0", "0", "0"},
                    {"admin", "_SYS_TABLES", "1", "1", "1", "1"},
                    {"admin", "_SYS_USERS", "1", "1", "1", "1"}}));
}

// The remake after an older dump: the relationships go, and _SYS_TABLES
// lists every column of every table again (its own included), whatever
// rows it held; nothing reaches the command log.
TEST_F(Served, TheRemadeCatalogueListsEveryColumnOfEveryTable) {
    Ref<ClientConn> admin = server::ServerObject::internalConnection();
    int changed = 0;
    // The catalogue is made wrong in both directions: people exists but loses its rows, and gone
    // has a row but no table. The remake can only get both right by working from the real tables.
    for (const char* sql : {"create table people (name char(20) NOT NULL, age int DEFAULT 7)",
                            "insert into _SYS_RELATIONSHIP (relationshipName, source_table, source_column, dest_table, "
                            "dest_column) values ('r', 'people', 'name', '_SYS_USERS', 'login')",
                            "delete from _SYS_TABLES where tablename = 'people'",
                            "insert into _SYS_TABLES (tablename, fieldname, category) values ('gone', 'x', 'TABLE')"}) {
        std::optional<Dictionary> reply = server.server()->localExecute(sql, admin.get(), &changed);
        ASSERT_TRUE(reply && !reply->has("error")) << sql << ": " << (reply ? reply->textOr("error") : "");
    }
    // Taken after the preparing statements, so that the comparison covers the remake alone.
    const std::vector<std::string> before = commandLog();
    ASSERT_TRUE(server.server()->rebuildSystemTables());
    EXPECT_EQ(commandLog(), before);

    EXPECT_TRUE(rows("select relationshipName from _SYS_RELATIONSHIP").empty());
    EXPECT_TRUE(rows("select fieldname from _SYS_TABLES where tablename = 'gone'").empty());
    EXPECT_EQ(rows("select fieldname, type, length, notnull, defaultvalue from _SYS_TABLES where tablename = "
                   "'people' and category = 'TABLE' and fieldname <> '_rowid' and fieldname <> '_lock' and "
                   "fieldname <> '_owner' and fieldname <> '_created' and fieldname <> '_timestamp' and "
                   "fieldname <> '_version' order by fieldname"),
              (Rows{{"age", "i", "4", "0", "7"}, {"name", "*", "20", "1", ""}}));
    for (const char* table : {"_SYS_TABLES", "_SYS_RELATIONSHIP", "_SYS_USERS", "_SYS_PERM", "people"}) {
        QVList* list = qv::ServerObject::tableList();
        // Stays -1 when no table of that name is in the list, so the assertion below reports a
        // missing table instead of comparing against a count of zero.
        int32_t fields = -1;
        for (uint32_t i = 0; i < list->count(); ++i) {
            auto* t = static_cast<Table*>(list->objectAt(i));
            if (std::string(t->getTableName()) == table) fields = t->numFields();
        }
        ASSERT_GT(fields, 0) << table;
        // numFields() counts the hidden columns too: _SYS_USERS has 6 hidden and 4 of its own, so
        // 10 rows are expected.
        EXPECT_EQ(rows(("select fieldname from _SYS_TABLES where tablename = '" + std::string(table) + "'").c_str())
                      .size(),
                  static_cast<size_t>(fields))
            << table;
    }
    // The remade _SYS_TABLES has the NOT NULL type column.
    EXPECT_EQ(rows("select notnull from _SYS_TABLES where tablename = '_SYS_TABLES' and fieldname = 'type'"),
              (Rows{{"1"}}));
    // The users and rights stay.
    EXPECT_EQ(rows("select login from _SYS_USERS"), (Rows{{"admin"}}));
}

// The two GRANTs of a new database take effect: the digests in _SYS_USERS
// are "admin"'s alone, and only "admin" changes the catalogue and rights.
TEST_F(Served, OnlyAdminReadsTheUsersAndChangesTheCatalogue) {
    // This connection is built in memory with login and group set directly, so joe needs no row in
    // _SYS_USERS and no network login; localExecute judges the statement by the connection it is
    // given.
    auto joe = make<ClientConn>();
    joe->setLogin("joe");
    joe->setGroup("staff");
    Ref<ClientConn> admin = server::ServerObject::internalConnection();
    auto answer = [this](const char* sql, ClientConn* conn) {
        int changed = 0;
        std::optional<Dictionary> reply = server.server()->localExecute(sql, conn, &changed);
        return reply && !reply->has("error");
    };
    struct Case {
        const char* sql;
        bool joe;  // whether a plain user may
    } cases[] = {
        {"select login from _SYS_USERS", false},
        {"update _SYS_USERS set fullname = 'x' where login = 'admin'", false},
        {"select tablename from _SYS_TABLES", true},
        {"select name from _SYS_PERM", true},
        {"insert into _SYS_TABLES (tablename, fieldname, category) values ('t', 'f', 'TABLE')", false},
        {"update _SYS_TABLES set description = 'x' where tablename = '_SYS_USERS'", false},
        {"delete from _SYS_PERM where name = '*'", false},
    };
    // The plain user goes first because the admin pass ends by deleting the "*" rows of _SYS_PERM,
    // the very rights on which joe's two permitted selects rest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(answer(c.sql, joe.get()), c.joe);
    }
    // Nothing of the refused changes happened.
    EXPECT_TRUE(rows("select tablename from _SYS_TABLES where tablename = 't'").empty());
    EXPECT_EQ(rows("select fullname from _SYS_USERS where login = 'admin'"), (Rows{{"admin"}}));
    // The same statements now succeed, which shows that joe was refused for lack of rights and not
    // because of a fault in the SQL.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_TRUE(answer(c.sql, admin.get()));
    }
    EXPECT_EQ(rows("select fullname from _SYS_USERS where login = 'admin'"), (Rows{{"x"}}));
}

namespace {

// Connections with a callback object, found through the name server.
class ServedByName : public Served {
protected:
    bool useNameServer() override { return true; }
    class Callback final : public NetDelegate {
    public:
        // Answers any message from the server with success; having such an object is what lets the
        // server register the client for notifications or replication.
        std::optional<Dictionary> deliverCommunication(const Dictionary&, NetConnection*) override {
            return Dictionary{{"result", "succeed"}};
        }
    };
    Ref<NetConnection> withCallback(const std::string& name, const std::string& password) {
        auto c = make<NetConnection>();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used
        // in a function that returns one. A failed connection is therefore still handed to the
        // caller.
        EXPECT_TRUE(c->connectToServer(kDatabase, "*", make<Callback>(), nullptr, nullptr));
        std::optional<Dictionary> r = c->sendDictionary(registration(name, password));
        EXPECT_TRUE(r && r->textOr("result") == "succeed") << name;
        return c;
    }
};

} // namespace

TEST_F(ServedByName, ReplicationAndNotificationsNeedAnAdminAndAPeerIsNeverReplacedSilently) {
    auto admin = login();
    const std::string secret = passwordDigest("pw");
    std::optional<Dictionary> r = admin->sendDictionary(
        {{"action", "call_executeSQL"},
         {"SQLCommand", "insert into _SYS_USERS (login, password, usergroup, fullname) values ('joe', '" + secret +
                            "', 'staff', 'Joe')"}});
    ASSERT_TRUE(r && !r->has("error"));

    auto joe = withCallback("joe", "pw");
    // joe is logged in and has a callback, so only his missing admin rights can cause these
    // refusals. Replication and shutdown stay silent as they do before a login, while
    // call_notificationPort answers with a failure.
    EXPECT_EQ(shape(joe->sendDictionary({{"action", "call_replicateToPort"}})), "nil");
    EXPECT_EQ(shape(joe->sendDictionary({{"action", "call_terminate"}})), "nil");
    EXPECT_EQ(shape(joe->sendDictionary({{"action", "call_notificationPort"}})), "result=failed;");
    EXPECT_FALSE(ReplicationChannel::replicator()->hasReplicationConnection());

    auto first = withCallback("", "");
    EXPECT_EQ(shape(first->sendDictionary({{"action", "call_notificationPort"}})), "result=succeed;");
    EXPECT_EQ(shape(first->sendDictionary({{"action", "call_replicateToPort"}})), "result=succeed;");
    EXPECT_TRUE(ReplicationChannel::replicator()->hasReplicationConnection());
    // The first peer is still connected. A second admin may take its place, but the change has to
    // show in the log as a replacement, not as another plain registration.
    auto second = withCallback("admin", "");
    EXPECT_EQ(shape(second->sendDictionary({{"action", "call_replicateToPort"}})), "result=succeed;");
    std::string log = readFile(install.root.file("logs/shop.xqlog"));
    EXPECT_NE(log.find("Replication peer registered: "), std::string::npos) << log;
    EXPECT_NE(log.find("Replication peer replaced by "), std::string::npos) << log;
    // The replicator is reached through a static call and not through this fixture, so the peer
    // would otherwise stay registered after the test has ended.
    ReplicationChannel::replicator()->setReplicationConnection(nullptr);
}
