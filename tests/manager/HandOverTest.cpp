// The console hand-over file: owner-only, in a private directory, never
// written through a link.
#include "manager/HandOverFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {
std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(HandOverTest, WrittenOwnerOnlyInTheRuntimeDirectory) {
    char tmpl[] = "/tmp/qvhandoverXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto path = writeHandOverFile(handOverText("db", "127.0.0.1", "admin", "secret"));
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, dir + "/isql.tmp");
    EXPECT_EQ(read(*path), "db@127.0.0.1\nadmin\nsecret\n");
    struct stat st{};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link put in the way is replaced, its target left alone.
    std::string target = dir + "/target";
    { std::ofstream(target) << "keep"; }
    unlink(path->c_str());
    ASSERT_EQ(symlink(target.c_str(), path->c_str()), 0);
    ASSERT_TRUE(writeHandOverFile("x\n"));
    EXPECT_EQ(read(target), "keep");
    struct stat lst{};
    ASSERT_EQ(lstat(path->c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
    removeHandOverFile(*path);
    unlink(target.c_str());

    // A runtime directory others may enter is not used.
    chmod(dir.c_str(), 0755);
    auto fallback = handOverDirectory();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, "/tmp/quorvale-" + std::to_string(geteuid()));
    rmdir(dir.c_str());
}

} // namespace qv
