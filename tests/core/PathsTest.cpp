/*
 * Checks the path helpers against real files in temporary directories, and the installation paths
 * against the environment. A rule that runs through the tests is that several helpers cut a path
 * at its first blank. Creating and changing directories accept the shortened path, removal refuses
 * a path that would be shortened, and file copying takes the path whole. The installation
 * directory is fixed at its first use, so the two tests that set or clear QV_ROOT need separate
 * processes.
 */
#include "core/Paths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace qv {
namespace {

TEST(Paths, InstallationDirectoryFromEnvironment) {
    // Each test runs in a process of its own, so the first use is here.
    ::setenv("QV_ROOT", "/tmp/qv-root-test", 1);
    EXPECT_STREQ(QV_databasePath(), "/tmp/qv-root-test");
    ::setenv("QV_ROOT", "/elsewhere", 1);
    EXPECT_STREQ(QV_databasePath(), "/tmp/qv-root-test");  // kept for the process
    EXPECT_STREQ(QV_hostSettingsPath(), QV_databasePath());
}

TEST(Paths, DefaultInstallationDirectory) {
    ::unsetenv("QV_ROOT");
    // With the variable unset the built-in default applies, provided nothing in this process asked
    // for the path earlier.
    EXPECT_STREQ(QV_databasePath(), "/usr/quorvale");
    EXPECT_STREQ(QV_applicationPath(), "/LocalApps");
}

TEST(Paths, WindowsHostForms) {
    EXPECT_EQ(QV_windowsInstallationPath("C:/Apps"), "C:\\Apps\\Quorvale");
    EXPECT_EQ(QV_windowsApplicationPath("C:/Apps"), "C:\\Apps\\Quorvale\\Apps");
    // With true, slashes become backslashes and blanks stay. With false, the path ends at the
    // first blank, so "/a/b c/d" below becomes "/a/b".
    EXPECT_EQ(QV_preparePath("C:/a b/c", true), "C:\\a b\\c");
    EXPECT_EQ(QV_preparePath("/usr/quorvale/Databases ", false), "/usr/quorvale/Databases");
    EXPECT_EQ(QV_preparePath("/a/b c/d", false), "/a/b");
}

TEST(Paths, CreateWithTrailingBlankAndExistence) {
    qvtest::TempDir dir;
    std::string databases = dir.file("Databases");
    // The blank is cut off before the directory is made, so the lookup without it succeeds.
    EXPECT_TRUE(QV_createDirectory((databases + " ").c_str()));
    EXPECT_TRUE(QV_directoryExists(databases.c_str()));
    EXPECT_FALSE(QV_createDirectory(databases.c_str()));  // already there
    EXPECT_FALSE(QV_createDirectory(dir.file("x/y").c_str()));  // parent missing
    EXPECT_FALSE(QV_directoryExists(dir.file("nothing").c_str()));
    qvtest::writeFile(dir.file("f"), "1");
    EXPECT_TRUE(QV_directoryExists(dir.file("f").c_str()));  // anything at the path
}

TEST(Paths, RemoveRefusesAPathTheBlankRuleChanged) {
    qvtest::TempDir dir;
    std::string db = dir.file("Databases");
    ASSERT_TRUE(QV_createDirectory(db.c_str()));
    qvtest::writeFile(db + "/keep", "k");
    // "Databases/ x.db" would be cut to "Databases/": it must remove nothing.
    EXPECT_FALSE(QV_removeDirectory((db + "/ x.db").c_str()));
    EXPECT_FALSE(QV_removeFile((db + "/ keep").c_str()));
    // Cut at the blank, this would name the existing file "keep"; the refusal is what preserves
    // it.
    EXPECT_FALSE(QV_removeFile((db + "/keep extra").c_str()));
    EXPECT_EQ(qvtest::readFile(db + "/keep"), "k");

    EXPECT_TRUE(QV_removeFile((db + "/keep").c_str()));
    EXPECT_FALSE(QV_removeFile((db + "/keep").c_str()));
    ASSERT_TRUE(QV_createDirectory((db + "/a.db").c_str()));
    qvtest::writeFile(db + "/a.db/deep", "d");
    EXPECT_TRUE(QV_removeDirectory((db + "/a.db").c_str()));
    EXPECT_FALSE(QV_directoryExists((db + "/a.db").c_str()));
    // A missing directory counts as removed, whereas QV_removeFile reports false for a missing
    // file.
    EXPECT_TRUE(QV_removeDirectory((db + "/never").c_str()));  // nothing there: gone
}

TEST(Paths, CopyFileAndDirectory) {
    qvtest::TempDir dir;
    std::string src = dir.file("src");
    ASSERT_TRUE(QV_createDirectory(src.c_str()));
    ASSERT_TRUE(QV_createDirectory((src + "/sub").c_str()));
    // The length 10 is given because a string built from the literal alone would end at the zero
    // byte, after five characters.
    qvtest::writeFile(src + "/sub/file", std::string("bytes\0zero", 10));
    EXPECT_TRUE(QV_copyDirectory(src.c_str(), dir.file("dst").c_str()));
    EXPECT_EQ(qvtest::readFile(dir.file("dst/sub/file")), std::string("bytes\0zero", 10));
    EXPECT_FALSE(QV_copyDirectory(src.c_str(), dir.file("dst").c_str()));  // destination taken
    EXPECT_FALSE(QV_copyDirectory(dir.file("none").c_str(), dir.file("d2").c_str()));

    // Whole paths, blanks included, and the destination replaced.
    qvtest::writeFile(dir.file("a b"), "new");
    qvtest::writeFile(dir.file("c d"), "old");
    EXPECT_TRUE(QV_copyFile(dir.file("a b").c_str(), dir.file("c d").c_str()));
    EXPECT_EQ(qvtest::readFile(dir.file("c d")), "new");
    EXPECT_FALSE(QV_copyFile(dir.file("missing").c_str(), dir.file("z").c_str()));
}

TEST(Paths, ChangeDirectory) {
    qvtest::TempDir dir;
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    EXPECT_TRUE(QV_changeDirectory((dir.path() + " ignored").c_str()));
    char now[4096];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    // getcwd reports the path with symbolic links resolved, so the expected path must be resolved
    // too.
    EXPECT_EQ(std::string(now), std::filesystem::canonical(dir.path()).string());
    EXPECT_FALSE(QV_changeDirectory(dir.file("missing").c_str()));
    // The working directory belongs to the whole process, so it is put back.
    ASSERT_EQ(::chdir(before), 0);
}

} // namespace
} // namespace qv
