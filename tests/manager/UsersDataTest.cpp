// The users, permissions and data pages' rules: the GRANT text, the
// password dialog, and against the in-process server a user saved who can
// then log in, the refusal a user other than "admin" meets, rights read and
// written (an open table saved unchanged stays open), the query builder's
// tick order and the viewer's search with a quote in the value.
#include "client/Quorvale.h"
#include "launcher/EncriptClass.h"
#include "manager/DataBrowser.h"
#include "manager/UsersPermissions.h"
#include "manager/ServedPages.h"

using namespace qv;
using namespace qvtest;

namespace {

using Alerts = RecordedAlerts;

class Pages : public ServedPages {
protected:
    // A new connection on each call, as "admin" with an empty password.
    Ref<QuorvaleAdvancedConnection> admin() { return connection(); }
    // Saves a user through the users page as admin.
    void addUser(QuorvaleAdvancedConnection& c, const std::string& login, const std::string& group,
                 const std::string& password) {
        // The ASSERTs in this helper leave only the helper, not the test that called it. A failed
        // save is reported, but the test goes on without the user.
        Alerts alerts;
        UsersPageRules users(c, alerts);
        ASSERT_TRUE(users.load());
        // newAction() comes before the fields are filled in, so that they go to the new row. The
        // password is set last before saving, as a digest and never as typed.
        users.newAction();
        UsersPageRules::Fields fields{login, "Full \"" + login + "\"", group};
        users.fillUserAttributes(fields);
        PasswordDialog dialog;
        EXPECT_EQ(dialog.begin(c.loginName()), "Enter new password:");
        // The stored digest is empty because an admin is not asked for the old password, so there
        // is nothing to compare it with.
        ASSERT_EQ(dialog.ok(password, ""), PasswordDialog::Step::Ask);
        EXPECT_EQ(dialog.prompt(), "Confirm new password:");
        ASSERT_EQ(dialog.ok(password, ""), PasswordDialog::Step::Done);
        users.setPassword(dialog.digest(), fields);
        ASSERT_TRUE(users.saveAction(fields));
        EXPECT_TRUE(alerts.shown.empty());
    }
};

} // namespace

// Rights stand for s, i, u, d in that order: 0 leaves a right out, 1 grants it, 2 takes it away.
// So {1, 0, 0, 2} gives "+s -d" and {2, 2, 0, 2} gives "-sid". A name with other characters, or
// one that is a keyword such as "select", yields no text at all, because names go into the
// statement unquoted.
TEST(GrantText, Cases) {
    struct Case {
        std::vector<std::string> names, tables;
        Rights rights;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {{"ann", "bob"}, {"t1", "t2", "t3"}, {1, 0, 0, 2}, "GRANT ann, bob ACCESS  +s -d TO t1, t2, t3"},
        {{"staff"}, {"people"}, {1, 1, 1, 1}, "GRANT staff ACCESS  +siud TO people"},
        {{"staff"}, {"people"}, {2, 2, 0, 2}, "GRANT staff ACCESS  -sid TO people"},
        {{"staff"}, {"people"}, {0, 0, 0, 0}, "GRANT staff ACCESS  TO people"},
        {{"x; DROP"}, {"people"}, {1, 0, 0, 0}, std::nullopt},
        {{"staff"}, {"people ACCESS +siud TO other"}, {1, 0, 0, 0}, std::nullopt},
        {{"select"}, {"people"}, {1, 0, 0, 0}, std::nullopt},
        {{"o'neil"}, {"people"}, {1, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(grantText(c.names, c.tables, c.rights), c.text);
}

// An admin types the new password twice; others type the old one first. "ann" with "old secret",
// "new", "new" therefore needs three calls of ok(), while "wrong" ends the dialog at the first.
TEST(PasswordDialogTest, Flows) {
    const std::string stored = EncriptClass::makePW("old secret");
    struct Case {
        const char* login;
        std::vector<const char*> typed;
        PasswordDialog::Step last;
        std::optional<AlertId> alert;
        const char* result;  // the new password, for Done
    };
    const std::vector<Case> cases = {
        {"admin", {"new", "new"}, PasswordDialog::Step::Done, std::nullopt, "new"},
        {"ann", {"old secret", "new", "new"}, PasswordDialog::Step::Done, std::nullopt, "new"},
        {"ann", {"wrong"}, PasswordDialog::Step::Refused, AlertId::IncorrectPassword, nullptr},
        {"admin", {"new", "other"}, PasswordDialog::Step::Refused, AlertId::IncorrectConfirmation, nullptr},
        {"admin", {"", ""}, PasswordDialog::Step::Done, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        PasswordDialog dialog;
        dialog.begin(c.login);
        // State 2 waits for the new password, 1 for the old one. After Done or Refused it is back
        // at 0.
        EXPECT_EQ(dialog.state(), std::string(c.login) == "admin" ? 2 : 1);
        PasswordDialog::Step step = PasswordDialog::Step::Ask;
        // Only the last step is kept; an early refusal would show up as a different final step.
        for (const char* typed : c.typed) step = dialog.ok(typed, stored);
        EXPECT_EQ(step, c.last) << c.login;
        EXPECT_EQ(dialog.state(), 0);
        if (c.alert) {
            EXPECT_EQ(dialog.alert(), *c.alert);
        }
        if (c.result) {
            // An empty new password is allowed, and its digest is that of the empty text, not an
            // empty string.
            EXPECT_EQ(dialog.digest(), EncriptClass::makePW(c.result));
        }
    }
}

TEST_F(Pages, AUserSavedLogsInAndSeesOnlyItself) {
    Ref<QuorvaleAdvancedConnection> c = admin();
    // The quote and the backslash would break the statement or change the digest if the password
    // were handled as plain SQL text.
    addUser(*c, "ann", "staff", "pw'ann\\");
    // The new row went in with its row id, the full name's double quotes
    // doubled, the password as its digest.
    ASSERT_TRUE(run(*c, "select fullname, usergroup, password from _SYS_USERS where login = 'ann'"));
    std::vector<Dictionary> rows = c->fetchResults();
    ASSERT_EQ(rows.size(), 1u);
    // Result columns are keyed by table and column, also when the query named the column alone.
    EXPECT_EQ(rows[0].textOr("_SYS_USERS.fullname"), "Full \"ann\"");
    EXPECT_EQ(rows[0].textOr("_SYS_USERS.password"), EncriptClass::makePW("pw'ann\\"));

    // A full name with a double quote goes into the UPDATE; saving again
    // with no change writes nothing.
    Alerts alerts;
    UsersPageRules users(*c, alerts);
    ASSERT_TRUE(users.load());
    auto ann = std::find_if(users.users().begin(), users.users().end(), [](auto& u) { return u.login() == "ann"; });
    ASSERT_NE(ann, users.users().end());
    // The page works with positions, so the iterator is turned into an index before select().
    size_t at = static_cast<size_t>(ann - users.users().begin());
    // Freshly loaded users have no pending change, hence no UPDATE text. This is what lets a save
    // without edits send nothing.
    for (const auto& u : users.users()) EXPECT_EQ(u.generateUpdate(), "");
    UsersPageRules::Fields f = users.select(at);
    f.fullName = "Ann \"the\" First";
    users.fillUserAttributes(f);
    // The UPDATE encloses the name in double quotes and doubles those inside: Ann "the" First
    // becomes "Ann ""the"" First".
    EXPECT_NE(users.users()[at].generateUpdate().find("fullname = \"Ann \"\"the\"\" First\""), std::string::npos);
    ASSERT_TRUE(users.saveAction(f));
    // Here the literal is in single quotes, so the double quotes inside are written once. One row
    // shows that the doubling did not get stored.
    ASSERT_EQ(count(*c, "select login from _SYS_USERS where fullname = 'Ann \"the\" First'"), 1u);

    QuorvaleAdvancedConnection wrong;
    // "pw" is the beginning of the real password, so a comparison that stopped at the quote would
    // let this login in.
    EXPECT_FALSE(wrong.connectToDatabase(kDatabase, "*", "ann", "pw", nullptr));
    auto asAnn = make<QuorvaleAdvancedConnection>();
    ASSERT_TRUE(asAnn->connectToDatabase(kDatabase, "*", "ann", "pw'ann\\", nullptr));
    EXPECT_STREQ(asAnn->loginName(), "ann");

    // Not "admin": the users table is the server's to refuse, and the page
    // shows what it said.
    Alerts refused;
    UsersPageRules own(*asAnn, refused);
    EXPECT_FALSE(own.load());
    // A refused load leaves the list empty and shows one alert that carries the server's own
    // words.
    EXPECT_TRUE(own.users().empty());
    ASSERT_EQ(refused.shown.size(), 1u);
    EXPECT_EQ(refused.shown[0].first, AlertId::ServerRefused);
    EXPECT_NE(refused.shown[0].second.find("permission"), std::string::npos) << refused.shown[0].second;
    PasswordDialog dialog;
    // The same dialog that asked the admin for the new password starts one step earlier for ann.
    EXPECT_EQ(dialog.begin(asAnn->loginName()), "Enter old password:");
}

// Follows one rights row from missing to granted. The page shows 0 for a right it has no single
// value for, and sends only what differs from what it read.
TEST_F(Pages, RightsReadAndOnlyChangedOnesWritten) {
    Ref<QuorvaleAdvancedConnection> c = admin();
    ASSERT_TRUE(run(*c, "create table people (name char(20), age int)"));
    ASSERT_TRUE(run(*c, "insert into people (name, age) values ('Ann', 3)"));
    addUser(*c, "bob", "staff", "b");
    addUser(*c, "cy", "staff", "c");

    Alerts alerts;
    PermissionsPageRules page(*c, alerts);
    std::optional<std::vector<std::string>> tables = tableListForDatabase(*c);
    ASSERT_TRUE(tables);
    EXPECT_NE(std::find(tables->begin(), tables->end(), "_SYS_PERM"), tables->end());
    // Users and tables are handed in by the caller, so setup() can also serve a connection that
    // may not read the users table, as for bob below.
    page.setup(*JVUserDescriptor::newUserListForDatabase(*c), *tables);
    EXPECT_EQ(page.names(), std::vector<std::string>{"staff"});  // once, and never admin
    page.setGroupsShown(false);
    EXPECT_EQ(page.names(), (std::vector<std::string>{"bob", "cy"}));

    // No rights row: nothing shown, and a save without a change sends
    // nothing, so the open table stays open.
    page.select({"bob"}, {"people"});
    EXPECT_EQ(page.mode(), PermissionsPageRules::Mode::UserEdit);
    EXPECT_EQ(page.userValues(), (Rights{0, 0, 0, 0}));
    EXPECT_EQ(page.savePermissions(), PermissionsPageRules::Saved::Nothing);
    // A failed query would give SIZE_MAX and not 0, so this cannot pass by error.
    EXPECT_EQ(count(*c, "select name from _SYS_PERM where table = 'people'"), 0u);

    // Read granted to bob: only "+s" is sent.
    page.setValues({1, 0, 0, 0}, page.groupValues());
    EXPECT_EQ(page.pendingGrant(), "GRANT bob ACCESS  +s TO people");
    EXPECT_EQ(page.savePermissions(), PermissionsPageRules::Saved::Sent);
    page.select({"bob"}, {"people"});
    EXPECT_EQ(page.userValues()[0], 1);
    // Now that a row exists, rights that were not granted read as 2 and no longer as 0.
    for (size_t r = 1; r < 4; ++r) EXPECT_EQ(page.userValues()[r], 2) << r;
    auto asBob = make<QuorvaleAdvancedConnection>();
    ASSERT_TRUE(asBob->connectToDatabase(kDatabase, "*", "bob", "b", nullptr));
    // Bob sees the one row inserted above, so the grant works on the server and not only on the
    // page.
    EXPECT_EQ(count(*asBob, "select name from people"), 1u);

    // Several names: every value blank, only what is set goes out.
    page.select({"bob", "cy"}, {"people", "_SYS_PERM"});
    // With several names selected the page does not show bob's rights, even though he has a row.
    EXPECT_EQ(page.userValues(), (Rights{0, 0, 0, 0}));
    page.setValues({0, 0, 0, 2}, {});
    EXPECT_EQ(page.pendingGrant(), "GRANT bob, cy ACCESS  -d TO people, _SYS_PERM");

    // Not "admin": GRANT is the server's to refuse; the page shows it.
    Alerts refused;
    PermissionsPageRules bobs(*asBob, refused);
    // The list of users is empty, yet "cy" can be selected: the refusal is then the server's and
    // not the page's.
    bobs.setup({}, {"people"});
    bobs.setGroupsShown(false);
    bobs.select({"cy"}, {"people"});
    bobs.setValues({1, 1, 1, 1}, {});
    EXPECT_EQ(bobs.savePermissions(), PermissionsPageRules::Saved::Refused);
    ASSERT_EQ(refused.shown.size(), 1u);
    EXPECT_NE(refused.shown[0].second.find("permission"), std::string::npos) << refused.shown[0].second;
}

// Carries one SELECT from the builder to the viewer: ticks decide its columns, the viewer reads it
// from the result's context, and search, moving and hiding rewrite it. The rewritten text is run
// again, so the quoting is tested by the server too.
TEST_F(Pages, QueryBuilderTickOrderAndViewerSearch) {
    Ref<QuorvaleAdvancedConnection> c = admin();
    ASSERT_TRUE(run(*c, "create table people (name char(20), age int, town char(20))"));
    ASSERT_TRUE(run(*c, "insert into people (name, age, town) values ('O''Brien', 40, 'Cork')"));
    ASSERT_TRUE(run(*c, "insert into people (name, age, town) values ('Obrist', 30, 'Bern')"));

    QueryBuilderRules builder(*c);
    ASSERT_TRUE(builder.loadTables());
    EXPECT_NE(std::find(builder.tables().begin(), builder.tables().end(), "people"), builder.tables().end());
    ASSERT_TRUE(builder.chooseTable("people"));
    std::vector<std::string> ticked = builder.selectedColumnList();
    // "_lock" is left out of the columns ticked at first.
    EXPECT_EQ(std::find(ticked.begin(), ticked.end(), "_lock"), ticked.end());
    ASSERT_EQ(builder.viewSelect(), buildSelect(ticked, "people"));
    // Unticked and ticked again: last. Select-all adds the rest in row order.
    builder.deselectAll();
    // The row id is selected even when nothing is ticked.
    EXPECT_EQ(builder.viewSelect(), "SELECT  _rowid  FROM people ");
    // Finds a column's row by name; SIZE_MAX when there is none, so flipSelected() must be given
    // only names the table has.
    auto index = [&](const std::string& name) {
        for (size_t i = 0; i < builder.columns().size(); ++i)
            if (builder.columns()[i].name == name) return i;
        return SIZE_MAX;
    };
    builder.flipSelected(index("town"));
    builder.flipSelected(index("name"));
    EXPECT_EQ(builder.viewSelect(), "SELECT  town , name , _rowid  FROM people ");
    // The first call unticks town, the second ticks it again, which moves it behind name.
    builder.flipSelected(index("town"));
    builder.flipSelected(index("town"));
    // Ticking the row id does not add it a second time; it stays at the end.
    builder.flipSelected(index("_rowid"));
    EXPECT_EQ(builder.viewSelect(), "SELECT  name , town , _rowid  FROM people ");

    ASSERT_TRUE(run(*c, *builder.viewSelect()));
    Ref<QuorvaleResultContext> context = c->fetchContext();
    DataViewerRules viewer;
    viewer.setContext(*context);
    // The column is given with its table, as in the result's keys, but the condition and the ORDER
    // BY use the bare name.
    ASSERT_TRUE(viewer.search("people.name", "=", "O'Brien", DataViewerRules::Descending));
    EXPECT_EQ(viewer.whereClause(), "name = 'O''Brien'");
    std::optional<std::string> sql = viewer.refreshSQL();
    ASSERT_TRUE(sql);
    EXPECT_EQ(*sql, "SELECT  name , town , _rowid  FROM people  WHERE name = 'O''Brien'  ORDER BY name DESC ");
    ASSERT_TRUE(run(*c, DataViewerRules::withTail(*sql, 100))) << c->serverMessage();
    std::vector<Dictionary> found = c->fetchResults();
    // "Obrist" must not be found, so the doubled quote reached the server as one quote within the
    // value.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].textOr("people.town"), "Cork");

    // A value that tries to end the literal finds nothing and changes
    // nothing.
    ASSERT_TRUE(viewer.search("people.name", "=", "x' OR name <> '", 0));
    ASSERT_TRUE(run(*c, DataViewerRules::withTail(*viewer.refreshSQL(), 100))) << c->serverMessage();
    // The quotes in the value are doubled, so the whole text is compared with the name as one
    // literal. Had the literal ended early, the OR would have matched both rows.
    EXPECT_TRUE(c->fetchResults().empty());
    ASSERT_TRUE(viewer.search("people.name", "LIKE", "O'B", 0));
    // LIKE gets a "*" after the value, so "O'B" finds "O'Brien" but not "Obrist".
    EXPECT_EQ(viewer.whereClause(), "name LIKE 'O''B*'");
    ASSERT_TRUE(run(*c, DataViewerRules::withTail(*viewer.refreshSQL(), 100))) << c->serverMessage();
    EXPECT_EQ(c->fetchResults().size(), 1u);
    // The operator goes into the statement as it is, so an unknown one is refused and not quoted.
    EXPECT_FALSE(viewer.search("people.name", "; DROP", "x", 0));

    // Moving and hiding columns rewrites the SELECT.
    ASSERT_TRUE(viewer.search("people.name", "=", "", 0));
    // The empty search above dropped the condition and the order, so only the columns change from
    // here. Moving position 1 to 0 puts town before name.
    viewer.moveColumn(1, 0);
    EXPECT_EQ(viewer.refreshSQL(), "SELECT  town , name , _rowid  FROM people ");
    // Hiding goes by the column's full name and keeps the order of the rest.
    viewer.hideColumn("people.name");
    EXPECT_EQ(viewer.refreshSQL(), "SELECT  town , _rowid  FROM people ");
}
