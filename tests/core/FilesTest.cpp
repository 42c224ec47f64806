/*
 * Pins down the file helpers against real files in a temporary directory: buffered streams, page
 * files on plain descriptors, and the creation and replacement of files and directories. The tests
 * put known bytes in place, go through the helpers and check content, size, descriptor flags or
 * permission bits. Page reads and writes answer true or false, and reaching the end of the file
 * early still counts as success. Given an offset they work there; without one they follow the
 * descriptor's own.
 */
#include "core/Files.h"
#include "core/Paths.h"
#include "core/ReplaceFile.h"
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
    // With room for four characters and the terminator, abcdefgh fills two pieces exactly. Its
    // newline is still unread, so the next call yields an empty string before xy.
    std::vector<std::string> lines;
    while (QV_fgets_nocr(buf, sizeof buf, f)) lines.push_back(buf);
    // A line longer than the buffer comes in pieces of size-1 bytes.
    EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh", "", "xy", "last"}));
    // A known string that just fills the buffer, so a stray write by the next call would show.
    std::strcpy(buf, "keep");
    EXPECT_EQ(QV_fgets_nocr(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "keep");  // untouched at end of file
    EXPECT_EQ(QV_fclose(f), 0);

    f = QV_fopen(dir.file("t").c_str(), "r");
    char line[64];
    ASSERT_NE(QV_fgets(line, sizeof line, f), nullptr);
    // Unlike the _nocr form, this one keeps the newline.
    EXPECT_STREQ(line, "abcdefgh\n");
    // The different reads share one stream position: after the first line come x, then y and the
    // newline.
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
    // Close-on-exec keeps the descriptor from leaking into a program started by exec.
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
    // Two bytes at offset 50 replace two of the hundred, leaving 50 before and 48 after, so the
    // size checked at the end stays 100.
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

// Positional reads and writes leave the descriptor's own offset alone: a seek
// and a read in their place would move it under the sequential forms.
TEST(PageFiles, PositionalIoLeavesTheDescriptorOffsetAlone) {
    qvtest::TempDir dir;
    std::string path = dir.file("data_2.dta");
    qvtest::writeFile(path, std::string(50, 'a') + std::string(50, 'b'));
    int fd = QV_ropen(path.c_str());
    ASSERT_GE(fd, 0);
    // The offset is parked at 10, among the a bytes. Had the positional calls moved it, the
    // two-byte write at 90 would leave it at 92 and the sequential read would give bbbb.
    ASSERT_TRUE(QV_rseek(fd, 10));
    char buf[4] = {};
    ASSERT_TRUE(QV_rread(fd, buf, 2, 60));
    EXPECT_EQ(std::string(buf, 2), "bb");
    ASSERT_TRUE(QV_rwrite(fd, "CC", 2, 90));
    ASSERT_TRUE(QV_rread(fd, buf, 4));  // sequential: still at 10
    EXPECT_EQ(std::string(buf, 4), "aaaa");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 14);
    QV_rclose(fd);
}

TEST(PageFiles, ShortReadSucceedsAndZeroFills) {
    qvtest::TempDir dir;
    std::string path = dir.file("p");
    int fd = QV_ropen(path.c_str());  // created
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(QV_rwrite(fd, "xyz", 3, 0));
    char buf[8];
    // A marker fill, so that zeros found later must have come from the read. The file holds xyz,
    // so eight bytes asked from offset 1 give yz and six zeros.
    std::memset(buf, '#', sizeof buf);
    size_t got = 99;
    ASSERT_TRUE(QV_rread(fd, buf, sizeof buf, 1, &got));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(std::string(buf, 8), std::string("yz\0\0\0\0\0\0", 8));
    // Still true, so only the count tells a caller that nothing was there; the zero-filled buffer
    // looks like real zero bytes.
    ASSERT_TRUE(QV_rread(fd, buf, sizeof buf, 1000, &got));  // past the end
    EXPECT_EQ(got, 0u);
    // Sequential forms follow the descriptor's own offset.
    ASSERT_TRUE(QV_rseek(fd, 1));
    ASSERT_TRUE(QV_rread(fd, buf, 2));
    EXPECT_EQ(std::string(buf, 2), "yz");
    ASSERT_TRUE(QV_rseek(fd, 3));
    // Offset 3 is the end of the three bytes, so this write extends the file.
    ASSERT_TRUE(QV_rwrite(fd, "!", 1));
    QV_rclose(fd);
    EXPECT_EQ(qvtest::readFile(path), "xyz!");
}

TEST(PageFiles, FailuresAreAnswered) {
    qvtest::TempDir dir;
    // A missing file is created on opening, but missing parent directories are not.
    EXPECT_EQ(QV_ropen(dir.file("no/such/dir").c_str()), -1);
    char buf[4];
    EXPECT_FALSE(QV_rread(-1, buf, 4, 0));
    EXPECT_FALSE(QV_rwrite(-1, buf, 4, 0));
    EXPECT_FALSE(QV_rseek(-1, 0));
    // The descriptor itself is valid, so here the system calls fail, not the number. The write
    // fails as well, the descriptor being open for reading only.
    int ro = ::open(dir.path().c_str(), O_RDONLY);  // a directory: reads fail
    EXPECT_FALSE(QV_rread(ro, buf, 4, 0));
    EXPECT_FALSE(QV_rwrite(ro, buf, 4, 0));
    ::close(ro);
    QV_rclose(-1);
}

} // namespace
} // namespace qv

namespace qv {
namespace {

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct gives mode 0, which matches none of the modes expected below.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Files and directories the helpers create are their owner's alone, even
// under umask 0; a replaced file open to others is closed again.
TEST(Files, EverythingCreatedIsOwnerOnlyWhateverTheUmask) {
    qvtest::TempDir dir;
    // A zero umask removes no bits, so the modes seen are the ones the helpers asked for. The mask
    // belongs to the whole process, so the old one is kept to be put back.
    const mode_t saved = ::umask(0);
    for (const char* mode : {"w", "w+", "a", "a+", "wb", "wx"}) {
        // One file per mode, so that each mode has to create its own; wx would refuse a file left
        // by another.
        const std::string path = dir.file(std::string("stream-") + mode);
        FILE* f = QV_fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        QV_fclose(f);
        EXPECT_EQ(modeOf(path), 0600u) << mode;
    }
    const std::string page = dir.file("data_1.dta");
    QV_rclose(QV_ropen(page.c_str()));
    EXPECT_EQ(modeOf(page), 0600u);

    const std::string fresh = dir.file("QvDefaults");
    ASSERT_TRUE(QV_replaceFile(fresh.c_str(), "x"));
    EXPECT_EQ(modeOf(fresh), 0600u);
    const std::string open = dir.file("database.defaults");
    // The old file is opened up to everyone first, to show that replacing it does not carry its
    // mode over.
    qvtest::writeFile(open, "a\n1\n");
    ::chmod(open.c_str(), 0666);
    ASSERT_TRUE(QV_replaceFile(open.c_str(), "b\n2\n"));
    EXPECT_EQ(modeOf(open), 0600u);

    const std::string folder = dir.file("logs");
    ASSERT_TRUE(QV_createDirectory(folder.c_str()));
    // The owner needs the execute bit to enter a directory, hence 0700 and not 0600.
    EXPECT_EQ(modeOf(folder), 0700u);
    ::umask(saved);
}

TEST(Files, StreamModesKeepTheirMeaning) {
    qvtest::TempDir dir;
    const std::string path = dir.file("f");
    EXPECT_EQ(QV_fopen(path.c_str(), "r"), nullptr) << "reading creates nothing";
    EXPECT_EQ(QV_fopen(path.c_str(), "q"), nullptr);
    // From here each step builds on the file the last one left: a adds at the end, r+ overwrites
    // from the start without cutting, and w+ empties it. Streams are closed before the file is
    // read, so that buffered bytes have reached it.
    FILE* f = QV_fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("one", f);
    QV_fclose(f);
    f = QV_fopen(path.c_str(), "a");
    std::fputs("two", f);
    QV_fclose(f);
    EXPECT_EQ(qvtest::readFile(path), "onetwo");
    EXPECT_EQ(QV_fopen(path.c_str(), "wx"), nullptr) << "x refuses an existing file";
    f = QV_fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("ON", f);
    QV_fclose(f);
    EXPECT_EQ(qvtest::readFile(path), "ONetwo");
    f = QV_fopen(path.c_str(), "w+");
    QV_fclose(f);
    EXPECT_EQ(qvtest::readFile(path), "");
}

} // namespace
} // namespace qv
