// The database name rule and the move archive, without processes: a packed
// tree unpacks to the same tree, and every hostile archive is refused whole,
// leaving nothing behind.
#include "launcher/DatabaseArchive.h"
#include "launcher/DatabaseName.h"
#include "support/TestSupport.h"
#include "TreeSupport.h"

#include <archive.h>
#include <archive_entry.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace fs = std::filesystem;
using namespace qv;
using namespace qvtest;

namespace {


// Checks which database names are accepted, and that a database directory packed into an archive
// unpacks to an equal tree or not at all. Real archives come from packing a source directory;
// malformed ones are built member by member with libarchive, since packing would not produce them.
// The fixture gives each test its own source and destination, where database v lives in the
// directory v.db. Results are compared as maps from path to content, so a missing, extra or
// changed entry shows up.
struct Member {
    std::string path;
    unsigned type = AE_IFREG;
    std::string content;
    std::string link; // symlink or hard link target
};

// Writes the members in the order given and checks nothing about them, so duplicates, links and
// climbing paths go in as they stand.
std::string archiveOf(const std::vector<Member>& members) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // libarchive hands finished blocks to the callback, with &out as its user pointer. The lambda
    // captures nothing, because it must convert to a plain C function pointer.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* o, const void* b, size_t n) -> la_ssize_t {
            static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
            // The return value says how many bytes were taken; a smaller number would make
            // libarchive offer the rest again.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.path.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
        // In tar a hard link is an entry with a target and no data of its own, so the size and the
        // data are left out for it.
        if (!m.link.empty() && m.type == AE_IFREG) archive_entry_set_hardlink(e, m.link.c_str());
        // The size stands in the header, so it must be set before the header is written; data
        // beyond it would be cut off.
        if (m.type == AE_IFREG && m.link.empty()) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        archive_write_header(a, e);
        if (!m.content.empty() && m.link.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing sends the end mark and the last block through the callback, so out is not complete
    // before this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(source);
        fs::create_directories(destination);
    }
    // Must stay above the two paths: members are initialized in order of declaration, and both
    // paths read dir.
    TempDir dir;
    fs::path source = fs::path(dir.path()) / "src";
    fs::path destination = fs::path(dir.path()) / "dst";
};

} // namespace

// The name becomes part of a path, so a slash or a leading dot must not get through: "../a" would
// address a directory outside. Dots and dashes are accepted inside a name, but "a..b" is refused
// although it would not climb.
TEST(DatabaseName, OneRuleForEveryOperation) {
    for (const char* good : {"a", "sales", "Sales_2024", "a.b", "x-y", "db1"}) EXPECT_TRUE(isValidDatabaseName(good)) << good;
    for (const char* bad : {"", "/", "..", ".", "a/b", "../a", "a/..", "a b", " a", "a ", "a\tb", "a\nb", "-a",
                            "-", ".a", ".hidden", "a..b"})
        EXPECT_FALSE(isValidDatabaseName(bad)) << "\"" << bad << "\"";
}

TEST_F(Archive, PackedTreeUnpacksToTheSameTree) {
    fs::create_directories(source / "v.db/index/deep");
    fs::create_directories(source / "v.db/empty");
    writeFile(source / "v.db/database.dbs", "log\n");
    // The length is given because a C string would end at the first zero byte: 3 control bytes, 5
    // letters, 2 zeros and the literal's own terminator make 11.
    writeFile(source / "v.db/index/deep/f", std::string("\0\1\2zeros\0\0", 11));
    std::string big(3 << 20, 'x');
    // A step of 4099 puts each mark 3 bytes further into a 4096-byte block than the one before, so
    // swapped or repeated blocks would not compare equal.
    for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
    writeFile(source / "v.db/big", big);
    writeFile(source / "other.db", "not part of it");

    std::optional<std::string> bytes = packDatabase(source, "v");
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(unpackDatabase(destination, "v", *bytes));
    EXPECT_EQ(tree(destination / "v.db"), tree(source / "v.db"));
    EXPECT_EQ(tree(destination).size(), tree(source / "v.db").size() + 1); // v.db and its members, nothing else
    // Never into an existing database.
    EXPECT_FALSE(unpackDatabase(destination, "v", *bytes));
    EXPECT_EQ(tree(destination / "v.db"), tree(source / "v.db"));
    // Nothing to pack, or something no database holds.
    EXPECT_FALSE(packDatabase(source, "missing"));
    fs::create_symlink("/etc", source / "v.db/link");
    // One link makes the whole pack fail; it is not silently left out.
    EXPECT_FALSE(packDatabase(source, "v"));
}

// File data is read straight into the archive in pieces, and long names
// (extended headers) grow the archive past its first room: the tree still
// comes back byte for byte, and both forms of the archive are the same.
TEST_F(Archive, LargeFilesAndLongNamesComeBackWhole) {
    std::string big(20u << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i * 7);
    fs::path deep = source / "v.db";
    // 14 names of 250 letters give a path of about 3500 characters: far beyond the name fields of
    // a plain tar header, yet below the usual Linux limits of 255 per name and 4096 per path.
    for (int level = 0; level < 14; ++level) deep /= std::string(250, static_cast<char>('a' + level));
    fs::create_directories(deep);
    for (int f = 0; f < 12; ++f) writeFile(deep / ("file" + std::to_string(f)), std::to_string(f));
    writeFile(source / "v.db/big", big);
    writeFile(source / "v.db/empty", "");

    std::optional<SharedBytes> shared = packDatabaseShared(source, "v");
    std::optional<std::string> bytes = packDatabase(source, "v");
    ASSERT_TRUE(shared && bytes);
    // The shared form and the string must hold identical bytes, so unpacking one of them below
    // speaks for both.
    EXPECT_TRUE(shared->view() == *bytes);
    ASSERT_TRUE(unpackDatabase(destination, "v", shared->view()));
    EXPECT_EQ(tree(destination / "v.db"), tree(source / "v.db"));
}

TEST_F(Archive, ExistingDestinationIsNeverMergedInto) {
    fs::create_directories(source / "v.db");
    writeFile(source / "v.db/new", "new");
    fs::create_directories(destination / "v.db");
    writeFile(destination / "v.db/old", "old");
    std::optional<std::string> bytes = packDatabase(source, "v");
    // The archive itself is good, so the refusal that follows can only come from the directory
    // already there.
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(unpackDatabase(destination, "v", *bytes));
    EXPECT_EQ(tree(destination), (std::map<std::string, std::string>{{"v.db", "dir"}, {"v.db/old", "old"}}));
}

TEST_F(Archive, HostileArchivesAreRefusedWhole) {
    const Member root{"v.db/", AE_IFDIR, "", ""};
    const Member file{"v.db/f", AE_IFREG, "data", ""};
    // Made of the same two members that many cases start with. It is accepted at the end, which
    // shows that those cases fail because of what was added or cut.
    std::string good = archiveOf({root, file});
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Several bad members come after good ones, so unpacking may already have begun when it has to
    // be undone. "v.dbx/f" would pass a bare prefix comparison with "v.db". Two tar headers of 512
    // bytes make 1024, so the cut at 1024 + 2 keeps two of the four bytes of "data".
    const std::vector<Case> cases{
        {"symbolic link", archiveOf({root, file, {"v.db/link", AE_IFLNK, "", "/etc/passwd"}})},
        {"hard link", archiveOf({root, file, {"v.db/h", AE_IFREG, "", "v.db/f"}})},
        {"climbing out", archiveOf({root, {"../v.db/x", AE_IFREG, "x", ""}})},
        {"climbing inside", archiveOf({root, {"v.db/../../x", AE_IFREG, "x", ""}})},
        {"absolute name", archiveOf({root, {"/tmp/v.db/x", AE_IFREG, "x", ""}})},
        {"another database", archiveOf({root, file, {"other.db/f", AE_IFREG, "x", ""}})},
        {"a longer name", archiveOf({{"v.dbx/f", AE_IFREG, "x", ""}})},
        {"file twice", archiveOf({root, file, file})},
        {"directory over a file", archiveOf({root, file, {"v.db/f/", AE_IFDIR, "", ""}})},
        {"root as a file", archiveOf({{"v.db", AE_IFREG, "x", ""}})},
        {"fifo", archiveOf({root, {"v.db/p", AE_IFIFO, "", ""}})},
        {"dot component", archiveOf({root, {"v.db/./f", AE_IFREG, "x", ""}})},
        {"cut short", good.substr(0, good.size() / 3)},
        {"cut between members", good.substr(0, 1024)},
        {"cut inside a member", good.substr(0, 1024 + 2)},
        {"not an archive", std::string(4096, 'z')},
        {"empty archive", archiveOf({})},
        {"no bytes", ""},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(unpackDatabase(destination, "v", c.bytes)) << c.what;
        EXPECT_TRUE(fs::is_empty(destination)) << c.what; // no temporary directory, no v.db
        EXPECT_FALSE(fs::exists("/tmp/v.db/x")) << c.what;
        // From the destination, "v.db/../../x" would land beside it as "x", directly in the
        // temporary directory.
        EXPECT_EQ(tree(dir.path()).count("x"), 0u) << c.what;
    }
    // The archive of the right name that is whole is taken.
    EXPECT_TRUE(unpackDatabase(destination, "v", good));
    EXPECT_EQ(readFile(destination / "v.db/f"), "data");
}
