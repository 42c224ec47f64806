// Rights entries of a table: who may select, insert, update and delete.
#include "storage/Table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// One newPermission call, with the flags for select, insert, update and delete in that order. 1
// grants the right, 0 takes it away and -1 leaves it as it was, which in a new entry means not
// granted.
struct Grant {
    const char* name;
    int s, i, u, d;
};
// One checkPermission call. A 1 marks a right the caller needs and a 0 one it does not ask for.
// Asking for nothing can still be refused, as the case that revokes the last entry shows for ann.
struct Ask {
    const char* login;
    const char* group;
    int s, i, u, d;
    bool allowed;
};
struct RightsCase {
    const char* what;
    std::vector<Grant> grants;
    std::vector<Ask> asks;
};

// A single entry has to cover the whole ask: with bob at 1000 and "*" at 0100, bob may select or
// insert, but a check for both at once fails. Names are compared with case, and admin passes as
// login or as group whatever the entries say.
TEST(Rights, Cases) {
    const std::vector<RightsCase> cases = {
        {"no entries: open to everyone", {}, {{"bob", "staff", 1, 1, 1, 1, true}, {"", "", 1, 0, 0, 0, true}}},
        {"select to bob closes the table to others, not to admin",
         {{"bob", 1, -1, -1, -1}},
         {{"bob", "staff", 1, 0, 0, 0, true},
          {"bob", "staff", 0, 1, 0, 0, false},
          {"ann", "staff", 1, 0, 0, 0, false},
          {"admin", "staff", 1, 1, 1, 1, true},
          {"ann", "admin", 1, 1, 1, 1, true},
          {"Bob", "staff", 1, 0, 0, 0, false}}},
        {"rights of different entries do not add up",
         {{"bob", 1, 0, 0, 0}, {"*", 0, 1, 0, 0}},
         {{"bob", "staff", 1, 0, 0, 0, true},
          {"bob", "staff", 0, 1, 0, 0, true},
          {"bob", "staff", 1, 1, 0, 0, false},
          {"ann", "staff", 0, 1, 0, 0, true},
          {"ann", "staff", 1, 0, 0, 0, false}}},
        {"the group's entry applies", {{"staff", 1, 0, 1, 0}}, {{"ann", "staff", 1, 0, 1, 0, true}, {"ann", "x", 1, 0, 0, 0, false}}},
        {"* with no revoking flag opens the table",
         {{"bob", 1, 0, 0, 0}, {"*", 1, 1, -1, 1}},
         {{"ann", "staff", 1, 1, 1, 1, true}}},
        {"* with a revoking flag is an entry", {{"*", 1, 0, 0, 0}}, {{"ann", "x", 1, 0, 0, 0, true}, {"ann", "x", 0, 0, 0, 1, false}}},
        {"a new name with four 0 flags closes an open table", {{"bob", 0, 0, 0, 0}}, {{"bob", "x", 1, 0, 0, 0, false}}},
        {"revoking the last entry keeps the table closed",
         {{"bob", 1, 1, 0, 0}, {"bob", 0, 0, -1, -1}},
         {{"bob", "x", 1, 0, 0, 0, false}, {"ann", "x", 0, 0, 0, 0, false}, {"admin", "", 1, 1, 1, 1, true}}},
        {"revoking one of two entries removes it",
         {{"bob", 1, 0, 0, 0}, {"ann", 1, 0, 0, 0}, {"bob", 0, -1, -1, -1}},
         {{"bob", "x", 1, 0, 0, 0, false}, {"ann", "x", 1, 0, 0, 0, true}}},
    };
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.what);
        Table t;
        // Grants build on each other, so they run in their listed order on a fresh table before
        // the first ask.
        for (const Grant& g : c.grants) EXPECT_TRUE(t.newPermission(g.name, g.s, g.i, g.u, g.d));
        for (const Ask& a : c.asks) {
            bool allowed = t.checkPermission(a.login, a.group, a.s, a.i, a.u, a.d) == &t;
            EXPECT_EQ(allowed, a.allowed) << a.login << "/" << a.group << " " << a.s << a.i << a.u << a.d;
        }
    }
}

TEST(Rights, EntriesKeepTheirOrderAndTheLastStaysAsZeroes) {
    Table t;
    t.newPermission("bob", 1, 0, 0, 0);
    t.newPermission("ann", 0, 1, 0, 0);
    t.newPermission("bob", -1, -1, 1, -1);
    Ref<QVStorage> rights = t.permissionStorage();
    ASSERT_EQ(rights->count(), 2u);
    EXPECT_STREQ(static_cast<const char*>(rights->elementAt(0)), "1010bob");
    EXPECT_STREQ(static_cast<const char*>(rights->elementAt(1)), "0100ann");
    // Zeroing bob removes his entry because ann's remains. Hers is then the last and stays as
    // 0000, since a table with no entries is open to everyone; only clearPermissions leads back to
    // that state here.
    t.newPermission("bob", 0, 0, 0, 0);
    t.newPermission("ann", 0, 0, 0, 0);
    rights = t.permissionStorage();
    ASSERT_EQ(rights->count(), 1u);
    EXPECT_STREQ(static_cast<const char*>(rights->elementAt(0)), "0000ann");
    t.clearPermissions();
    EXPECT_EQ(t.permissionStorage(), nullptr);
}

TEST(Rights, GetPermissionReadsExactlyTheNamesEntry) {
    Table t;
    int s = 0, i = 0, u = 0, d = 0;
    t.getPermission("bob", &s, &i, &u, &d);
    // Without entries each of the four rights reads as 1, hence the sum of 4.
    EXPECT_EQ(s + i + u + d, 4);
    t.newPermission("*", 1, 1, 1, 0);
    t.newPermission("bob", 0, 1, 0, 1);
    t.getPermission("bob", &s, &i, &u, &d);
    EXPECT_EQ((std::vector<int>{s, i, u, d}), (std::vector<int>{0, 1, 0, 1}));
    t.getPermission("ann", &s, &i, &u, &d);  // "*" is not consulted
    EXPECT_EQ(s + i + u + d, 0);
    t.getPermission("admin", &s, &i, &u, &d);
    EXPECT_EQ(s + i + u + d, 4);
}

// The limit is 45 characters. Cutting the 46-character name would turn it into the first name and
// hand that one all four rights, so the refused call must leave the count at 1 and the long name
// without access.
TEST(Rights, ANameThatDoesNotFitIsRefusedNotCut) {
    Table t;
    std::string fits(45, 'a');
    std::string tooLong = fits + "b";
    EXPECT_TRUE(t.newPermission(fits.c_str(), 1, 0, 0, 0));
    EXPECT_FALSE(t.newPermission(tooLong.c_str(), 1, 1, 1, 1));
    EXPECT_FALSE(t.newPermission("", 1, 0, 0, 0));
    EXPECT_FALSE(t.newPermission(nullptr, 1, 0, 0, 0));
    EXPECT_EQ(t.permissionStorage()->count(), 1u);
    EXPECT_EQ(t.checkPermission(tooLong.c_str(), "", 1, 0, 0, 0), nullptr);
    EXPECT_EQ(t.checkPermission(fits.c_str(), "", 1, 0, 0, 0), &t);
}

// Checks run while GRANTs change the entries (ThreadSanitizer finds a race).
TEST(Rights, ChecksAndGrantsRunAtOnce) {
    Table t;
    t.newPermission("bob", 1, 0, 0, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> checkers;
    std::atomic<int> refusedBob{0};
    for (int n = 0; n < 4; ++n) {
        checkers.emplace_back([&] {
            while (!stop.load()) {
                // bob's select right is never taken away below.
                if (!t.checkPermission("bob", "staff", 1, 0, 0, 0)) refusedBob.fetch_add(1);
                int s, i, u, d;
                t.getPermission("ann", &s, &i, &u, &d);
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        std::string name = "user" + std::to_string(round % 50);
        t.newPermission(name.c_str(), round % 2, 1, 0, 0);
        // ann's only right switches with the round: even rounds zero her entry, which drops it
        // while others exist, and odd rounds add it again. The checkers therefore read a list that
        // keeps shrinking and growing, not just changing flags.
        t.newPermission("ann", round % 2, -1, -1, -1);
    }
    // The checkers loop until they see this flag, so it must be set before the joins; the counter
    // is final only after them.
    stop.store(true);
    for (auto& c : checkers) c.join();
    EXPECT_EQ(refusedBob.load(), 0);
}

} // namespace
} // namespace qv
