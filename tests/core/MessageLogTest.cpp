/*
 * Checks the server's message log with four threads writing to one file at once. A write while the
 * logs directory is missing reports failure and leaves no trace in the file made later. After the
 * threads are joined, the file is read back and split at newlines, and its mode must give access
 * to the owner alone.
 */
#include "core/ServerObject.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(MessageLog, LinesAreWholeOwnerOnlyAndRetriedWhenUnopenable) {
    qvtest::TempDir root;
    ::setenv("QV_ROOT", root.path().c_str(), 1);
    ServerObject::setDatabaseName("shop");
    // No logs directory yet: the line is dropped, the next one tries again.
    EXPECT_FALSE(ServerObject::logMessage("lost"));
    std::filesystem::create_directory(root.file("logs"));

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            // One letter per thread, so a line mixed from two writers contains a second letter.
            std::string line(500, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) ServerObject::logMessage(line.c_str());
        });
    }
    for (auto& w : writers) w.join();

    std::string path = root.file("logs/shop.xqlog");
    std::string all = qvtest::readFile(path);
    size_t lines = 0;
    for (size_t start = 0; start < all.size(); ++lines) {
        size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(start, end - start);
        ASSERT_EQ(line.size(), 500u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line";
        start = end + 1;
    }
    // 4 threads times 200 lines; the dropped line is not among them.
    EXPECT_EQ(lines, 800u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace
} // namespace qv
