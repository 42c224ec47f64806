#include "core/Files.h"
#include "storage/File.h"
#include "StorageFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace qv {
namespace {

using qvtest::messageLog;
using qvtest::workFile;

// kMaxOpenFiles files, each holding its own number, none in use, opened (and
// so stamped) in list order.
std::vector<Ref<File>> openFullPool(const std::string& prefix) {
    std::vector<Ref<File>> files;
    for (int i = 0; i < File::kMaxOpenFiles; ++i) {
        Ref<File> f = File::newFile(workFile(prefix + std::to_string(i)).c_str(), "a+");
        EXPECT_TRUE(f);
        int32_t mark = i;
        f->lock();
        EXPECT_TRUE(QV_rwrite(f->file(), &mark, sizeof mark, 0));
        f->unlock();
        files.push_back(f);
    }
    // The writes renewed the stamps in the same order.
    return files;
}

int openCount(const std::vector<Ref<File>>& files) {
    int n = 0;
    for (const auto& f : files) n += f->isOpen() ? 1 : 0;
    return n;
}

int32_t markOf(File& f) {
    int32_t mark = -1;
    f.lock();
    EXPECT_TRUE(QV_rread(f.file(), &mark, sizeof mark, 0));
    f.unlock();
    return mark;
}

TEST(FilePool, LeastRecentlyUsedIdleFileIsClosedAndReopensOnItsNextUse) {
    qvtest::storageRoot();
    std::vector<Ref<File>> files = openFullPool("lru");
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles);

    // File 0 is the oldest, but it is in the middle of a read: file 1 goes.
    files[0]->lock();
    files.push_back(File::newFile(workFile("lru-extra").c_str(), "a+"));
    ASSERT_TRUE(files.back());
    EXPECT_TRUE(files[0]->isOpen());
    EXPECT_FALSE(files[1]->isOpen());
    files[0]->unlock();
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles);

    // Using file 1 again reopens it (closing the now oldest idle file, 2)
    // and shows what was written before it was closed.
    EXPECT_EQ(markOf(*files[1]), 1);
    EXPECT_FALSE(files[2]->isOpen());
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles);
    EXPECT_EQ(openCount(files), File::kMaxOpenFiles);
    EXPECT_EQ(messageLog().find("ERROR"), std::string::npos);
}

TEST(FilePool, OpensAboveTheLimitWhenEveryFileIsInUse) {
    qvtest::storageRoot();
    std::vector<Ref<File>> files = openFullPool("busy");
    for (auto& f : files) f->lock();

    Ref<File> fiftieth = File::newFile(workFile("busy-50").c_str(), "a+");
    ASSERT_TRUE(fiftieth);
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles + 1);
    EXPECT_NE(messageLog().find("ERROR: could not find file to close!!!"), std::string::npos);

    // As soon as one file is out of use, the next open closes it.
    fiftieth->lock();
    files[5]->unlock();
    Ref<File> fiftyFirst = File::newFile(workFile("busy-51").c_str(), "a+");
    ASSERT_TRUE(fiftyFirst);
    EXPECT_FALSE(files[5]->isOpen());
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles + 1);
    fiftieth->unlock();
    for (size_t i = 0; i < files.size(); ++i) {
        if (i != 5) files[i]->unlock();
    }
}

TEST(FilePool, AmongEqualStampsTheEarlierFileInTheListIsChosen) {
    qvtest::storageRoot();
    std::vector<Ref<File>> files = openFullPool("equal");
    // Two closed files both report the current counter as their stamp;
    // every open file is in use.
    EXPECT_TRUE(files[3]->lightCloseFile());
    EXPECT_TRUE(files[7]->lightCloseFile());
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles - 2);
    for (int i = 0; i < 2; ++i) {
        files.push_back(File::newFile(workFile("equal-more" + std::to_string(i)).c_str(), "a+"));
        ASSERT_TRUE(files.back());
    }
    for (size_t i = 0; i < files.size(); ++i) {
        if (i != 3 && i != 7) files[i]->lock();
    }
    // File 3 is chosen; it frees no descriptor, so the open goes above the
    // limit, without a message.
    Ref<File> extra = File::newFile(workFile("equal-extra").c_str(), "a+");
    ASSERT_TRUE(extra);
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles + 1);
    EXPECT_EQ(messageLog().find("ERROR"), std::string::npos);
    for (size_t i = 0; i < files.size(); ++i) {
        if (i != 3 && i != 7) files[i]->unlock();
    }
}

TEST(FilePool, FreeingLowersTheCountOnlyForAnOpenFile) {
    qvtest::storageRoot();
    Ref<File> a = File::newFile(workFile("free-a").c_str(), "a+");
    Ref<File> b = File::newFile(workFile("free-b").c_str(), "w+");
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(b->param(), "a+");
    EXPECT_EQ(File::poolCount(), 2);
    EXPECT_EQ(File::poolSize(), 2);
    EXPECT_TRUE(a->lightCloseFile());
    EXPECT_EQ(File::poolCount(), 1);
    a.reset();
    EXPECT_EQ(File::poolCount(), 1);
    b.reset();
    EXPECT_EQ(File::poolCount(), 0);
    EXPECT_EQ(File::poolSize(), 0);
}

TEST(FilePool, APathInAMissingDirectoryGivesNoFile) {
    qvtest::storageRoot();
    std::string path = workFile("no-such-dir/data_1.dta");
    EXPECT_FALSE(File::newFile(path.c_str(), "a+"));
    EXPECT_NE(messageLog().find("Open file " + path + " failed!"), std::string::npos);
    EXPECT_EQ(File::poolCount(), 0);
    EXPECT_EQ(File::poolSize(), 0);
}

TEST(FilePool, ALightCloseOfAFileInUseIsRefusedAndTheFileStaysUsable) {
    qvtest::storageRoot();
    Ref<File> f = File::newFile(workFile("inuse").c_str(), "a+");
    ASSERT_TRUE(f);
    f->lock();
    EXPECT_FALSE(f->lightCloseFile());
    EXPECT_TRUE(f->isOpen());
    std::thread other([&] {
        f->unlock();
        f->lock();
        EXPECT_GE(f->file(), 0);
        f->unlock();
    });
    other.join();
    EXPECT_TRUE(f->lightCloseFile());
    f->lock();
    EXPECT_GE(f->file(), 0);
    f->unlock();
}

// A thread that is taking a file into use holds that file's mutex while it
// waits for the pool. The pool must not wait for that mutex in turn: it
// skips the file and closes the next candidate.
TEST(FilePool, SkipsAFileWhoseMutexIsBusyInsteadOfWaitingForIt) {
    qvtest::storageRoot();
    std::vector<Ref<File>> files = openFullPool("skip");
    files[0]->fileMutex().lock();
    auto opening = std::async(std::launch::async, [] { return File::newFile(workFile("skip-extra").c_str(), "a+"); });
    bool finished = opening.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    files[0]->fileMutex().unlock();
    EXPECT_TRUE(finished) << "the pool waited for a busy file";
    Ref<File> extra = opening.get();
    ASSERT_TRUE(extra);
    EXPECT_TRUE(files[0]->isOpen());
    EXPECT_FALSE(files[1]->isOpen());
    EXPECT_EQ(File::poolCount(), File::kMaxOpenFiles);
}

} // namespace
} // namespace qv
