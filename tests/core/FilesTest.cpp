#include "core/Files.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

TEST(Streams, LinesWithSmallBuffer) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("t"), "abcdefgh\nxy\nlast");
    FILE* f = QV_fopen(dir.file("t").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[5];
    std::vector<std::string> lines;
    while (QV_fgets_nocr(buf, sizeof buf, f)) lines.push_back(buf);
    // A line longer than the buffer comes in pieces of size-1 bytes.
    EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh", "", "xy", "last"}));
    std::strcpy(buf, "keep");
    EXPECT_EQ(QV_fgets_nocr(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "keep");  // untouched at end of file
    EXPECT_EQ(QV_fclose(f), 0);

    f = QV_fopen(dir.file("t").c_str(), "r");
    char line[64];
    ASSERT_NE(QV_fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "abcdefgh\n");
    EXPECT_EQ(QV_fgetc(f), 'x');
    char two[2];
    EXPECT_EQ(QV_read(f, two, 2), 2u);
    EXPECT_EQ(std::string(two, 2), "y\n");
    QV_fclose(f);
}

TEST(Streams, EmptyFileMissingFileAndLongMode) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.file("empty"), "");
    FILE* f = QV_fopen(dir.file("empty").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(QV_fgetc(f), -1);
    QV_fclose(f);
    EXPECT_EQ(QV_fopen(dir.file("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(QV_fopen(dir.file("x").c_str(), "w+bxxxxxxxxx"), nullptr);  // 12 characters
    FILE* g = QV_fopen(dir.file("x").c_str(), "w+");
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(::fcntl(fileno(g), F_GETFD) & FD_CLOEXEC);
    QV_fclose(g);
    f = QV_fopen(dir.file("empty").c_str(), "r");
    char b = 'q';
    EXPECT_EQ(QV_read(f, &b, 1), 0u);
    QV_fclose(f);
}

TEST(PageFiles, NeverTruncatedAndPositional) {
    qvtest::TempDir dir;
    std::string path = dir.file("data_1.dta");
    qvtest::writeFile(path, std::string(100, 'a'));
    int fd = QV_ropen(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(QV_rwrite(fd, "BB", 2, 50));
    QV_rclose(fd);
    fd = QV_ropen(path.c_str());  // reopening keeps the contents
    char buf[100];
    ASSERT_TRUE(QV_rread(fd, buf, sizeof buf, 0));
    EXPECT_EQ(std::string(buf, 100), std::string(50, 'a') + "BB" + std::string(48, 'a'));
    EXPECT_TRUE(QV_rflush(fd));
    QV_rclose(fd);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
}

TEST(PageFiles, ShortReadSucceedsAndZeroFills) {
    qvtest::TempDir dir;
    std::string path = dir.file("p");
    int fd = QV_ropen(path.c_str());  // created
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(QV_rwrite(fd, "xyz", 3, 0));
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    size_t got = 99;
    ASSERT_TRUE(QV_rread(fd, buf, sizeof buf, 1, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buf, 8), std::string("yz\0\0\0\0\0\0", 8));
    ASSERT_TRUE(QV_rread(fd, buf, sizeof buf, 1000, &got));  // past the end
    EXPECT_EQ(got, 0u);
    // Sequential forms follow the descriptor's own offset.
    ASSERT_TRUE(QV_rseek(fd, 1));
    ASSERT_TRUE(QV_rread(fd, buf, 2));
    EXPECT_EQ(std::string(buf, 2), "yz");
    ASSERT_TRUE(QV_rseek(fd, 3));
    ASSERT_TRUE(QV_rwrite(fd, "!", 1));
    QV_rclose(fd);
    EXPECT_EQ(qvtest::readFile(path), "xyz!");
}

TEST(PageFiles, FailuresAreAnswered) {
    qvtest::TempDir dir;
    EXPECT_EQ(QV_ropen(dir.file("no/such/dir").c_str()), -1);
    char buf[4];
    EXPECT_FALSE(QV_rread(-1, buf, 4, 0));
    EXPECT_FALSE(QV_rwrite(-1, buf, 4, 0));
    EXPECT_FALSE(QV_rseek(-1, 0));
    int ro = ::open(dir.path().c_str(), O_RDONLY);  // a directory: reads fail
    EXPECT_FALSE(QV_rread(ro, buf, 4, 0));
    EXPECT_FALSE(QV_rwrite(ro, buf, 4, 0));
    ::close(ro);
    QV_rclose(-1);
}

} // namespace
} // namespace qv
