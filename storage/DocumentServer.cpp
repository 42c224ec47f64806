#include "storage/DocumentServer.h"

#include "core/Files.h"
#include "core/Like.h"
#include "core/Locks.h"
#include "core/Paths.h"
#include "core/ServerObject.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

constexpr const char* kNoDirectory = "could not create BLOB directory.";
// How often a new blob's link may meet a file that appeared at its key since
// the counter looked, before the insert gives up.
constexpr int kLinkAttempts = 1000;
// Names a temporary file may try before the write gives up.
constexpr int kTemporaryAttempts = 100;

std::atomic<long long> faultLimit{-1};
std::atomic<bool> faultCrash{false};
std::atomic<int> faultSkip{0};

// The byte limit of this write when the test's fault hits it, else -1.
long long takeFault() {
    if (faultLimit.load() < 0) return -1;
    if (faultSkip.fetch_sub(1) > 0) return -1;
    return faultLimit.exchange(-1);
}

// Writes text over the start of the open file and, unless it is known to
// hold exactly that many bytes already (*trimmed), cuts the file after it.
// Under the fault injection of the tests like every blob write.
bool writeAt(int fd, std::string_view text, bool* trimmed) {
    long long limit = takeFault();
    if (limit >= 0) {
        size_t cut = std::min(text.size(), static_cast<size_t>(limit));
        if (::pwrite(fd, text.data(), cut, 0) < 0) return false;
        if (faultCrash.load()) ::_exit(3);
        return false;
    }
    if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
    if (!*trimmed) *trimmed = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    return *trimmed;
}

// Writes bytes to a new temporary file (owner only) in dir and flushes it to
// the disk. Its path, or nothing with no file left behind.
// Temporary names start with "." and hold "-", so they are never blob keys.
std::optional<std::string> writeTemporary(const std::string& dir, std::string_view bytes) {
    static std::atomic<uint64_t> serial{0};
    static const std::string pid = std::to_string(::getpid());
    std::string path;
    int fd = -1;
    // A name can be taken by what a crashed process of the same id left.
    for (int attempt = 0; fd < 0 && attempt < kTemporaryAttempts; ++attempt) {
        path = dir + "/.tmp-" + pid + "-" + std::to_string(serial.fetch_add(1));
        fd = QV_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::nullopt;
    bool ok;
    long long limit = takeFault();
    if (limit >= 0) {
        size_t cut = std::min(bytes.size(), static_cast<size_t>(limit));
        QV_rwrite(fd, bytes.data(), cut);
        if (faultCrash.load()) ::_exit(3);
        ok = false;
    } else {
        ok = QV_rwrite(fd, bytes.data(), bytes.size());
    }
    if (ok) ok = ::fdatasync(fd) == 0;
    QV_rclose(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

// Moves the file at from to to unless something is there (errno EEXIST).
// One rename where the file system can refuse to replace; else a link and
// the removal of the old name.
bool placeWithoutReplacing(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool makeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isKeyCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

namespace testing {
void setBlobWriteFault(size_t afterBytes, bool crash, int skipWrites) {
    faultCrash.store(crash);
    faultSkip.store(skipWrites);
    faultLimit.store(static_cast<long long>(afterBytes));
}
void clearBlobWriteFault() { faultLimit.store(-1); }
} // namespace testing

bool DocumentServer::isValidKey(const char* key) noexcept {
    if (!key) return false;
    size_t n = 0;
    while (n <= kMaxKeyLength && key[n]) {
        if (!isKeyCharacter(key[n])) return false;
        ++n;
    }
    return n >= kKeyLength && n <= kMaxKeyLength;
}

DocumentServer* DocumentServer::initWithDB(const char* name) {
    docPath_ = std::string(QV_databasePath()) + "/Databases/" + (name ? name : "") + ".db/database.doc";
    lastIDFile_ = docPath_ + "/.lastID";
    spareFile_ = docPath_ + "/.lastID.spare";
    distributedChar_ = ServerObject::isDistributed() ? ServerObject::distributedChar() : 0;

    if (!makeDir()) {
        messageNotify(kNoDirectory);
        std::printf("%s\n", kNoDirectory);
        std::fflush(stdout);
        // A store without its directories cannot serve; ending as a failure
        // lets whoever started the server see that it did not come up.
        std::exit(1);
    }

    std::lock_guard writer(lastIDWriter_);
    std::lock_guard guard(docControlLock_);
    char word[kCounterSize] = "";
    bool found = false;
    if (FILE* in = QV_fopen(lastIDFile_.c_str(), "r")) {
        found = std::fscanf(in, "%29s", word) == 1;
        QV_fclose(in);
        if (!found) word[0] = '\0';
        found = true;
    }
    lastIDFd_ = found ? QV_open(lastIDFile_.c_str(), O_RDWR) : -1;
    if (found && isValidKey(word)) {
        std::memcpy(currentId_, word, sizeof currentId_);
    } else {
        if (found) messageNotify("The blob key counter \".lastID\" held no key; counting starts again.");
        std::snprintf(currentId_, sizeof currentId_, "%s", kFreshCounter);
        writeLastID(kFreshCounter);
    }
    if (distributedChar_) currentId_[kDistributedPlace] = distributedChar_;
    return this;
}

DocumentServer* DocumentServer::makeDir() {
    if (!makeDirectory(docPath_)) return nullptr;
    for (char c : kKeyAlphabet) {
        if (!makeDirectory(docPath_ + "/" + c)) return nullptr;
    }
    return this;
}

void DocumentServer::incrementId(char* key) const noexcept {
    for (size_t i = 0; key[i]; ++i) {
        // The distributed character stays; the carry goes on past it, so
        // the places after it keep counting and no key comes round twice.
        if (distributedChar_ && i == kDistributedPlace) continue;
        char& c = key[i];
        if (c == 'z') {
            c = '1';
            return;
        }
        if (c != '9') {
            ++c;
            return;
        }
        c = 'a';
    }
}

std::string DocumentServer::getNewId() {
    incrementId(currentId_);
    if (distributedChar_) currentId_[kDistributedPlace] = distributedChar_;
    while (exists(blobPath(currentId_))) incrementId(currentId_);
    return currentId_;
}

std::string DocumentServer::blobPath(const char* key) const { return docPath_ + "/" + key[0] + "/" + key; }

bool DocumentServer::writeLastID(std::string_view text) {
    // The new text goes into the spare file, which is then exchanged with
    // ".lastID" in one rename: ".lastID" is always one whole file, and the
    // old text stays in the spare until the next write. Both files stay open
    // and keep their disk blocks from write to write, so a store makes no
    // new file for the counter (a new file per store doubles what each
    // flush to the disk must write). No flush of its own: a counter that a
    // power loss set back is still safe, because a new key is never placed
    // over an existing blob. Every text is kKeyLength bytes, so each file is
    // cut to that once only.
    if (spareFd_ < 0) {
        spareFd_ = QV_open(spareFile_.c_str(), O_RDWR | O_CREAT, 0600);
        spareTrimmed_ = false;
    }
    if (spareFd_ < 0 || !writeAt(spareFd_, text, &spareTrimmed_)) return false;
    if (lastIDFd_ >= 0 &&
        ::renameat2(AT_FDCWD, spareFile_.c_str(), AT_FDCWD, lastIDFile_.c_str(), RENAME_EXCHANGE) == 0) {
        std::swap(spareFd_, lastIDFd_);
        std::swap(spareTrimmed_, lastIDTrimmed_);
        return true;
    }
    // No ".lastID" yet, or a file system that cannot exchange: the spare
    // becomes ".lastID", and a new spare is made next time.
    if (::rename(spareFile_.c_str(), lastIDFile_.c_str()) != 0) return false;
    if (lastIDFd_ >= 0) QV_rclose(lastIDFd_);
    lastIDFd_ = spareFd_;
    lastIDTrimmed_ = spareTrimmed_;
    spareFd_ = -1;
    return true;
}

DocumentServer::~DocumentServer() {
    if (lastIDFd_ >= 0) QV_rclose(lastIDFd_);
    if (spareFd_ >= 0) QV_rclose(spareFd_);
}

void DocumentServer::saveLastID(uint64_t issued) {
    std::lock_guard writer(lastIDWriter_);
    // Stores that ran at once share one write: the first of them writes the
    // counter as it stands then, which covers every key issued before.
    if (written_ >= issued) return;
    char counter[kCounterSize];
    uint64_t upTo;
    {
        std::lock_guard guard(docControlLock_);
        std::memcpy(counter, currentId_, sizeof counter);
        upTo = issued_;
    }
    if (writeLastID(std::string_view(counter, std::min(std::strlen(counter), kKeyLength)))) written_ = upTo;
}

std::string DocumentServer::fanOutPath(const char* key) const { return docPath_ + "/" + key[0]; }

std::optional<std::string> DocumentServer::insertNew(std::string_view data) {
    auto nextKey = [this](uint64_t& issued) {
        std::lock_guard guard(docControlLock_);
        issued = ++issued_;
        return getNewId();
    };
    uint64_t issued = 0;
    std::string candidate = nextKey(issued);
    // The temporary file lies in the key's own directory: a rename inside
    // one directory does not take the file system's lock for renames across
    // directories, so stores of different threads do not wait on each other.
    std::optional<std::string> temporary = writeTemporary(fanOutPath(candidate.c_str()), data);
    std::optional<std::string> key;
    for (int attempt = 0; temporary && attempt < kLinkAttempts; ++attempt) {
        // The counter never gives a key twice, so this needs no lock; the
        // move never replaces a file that appeared at the key since getNewId
        // looked (a blob stored under a given key).
        if (placeWithoutReplacing(*temporary, blobPath(candidate.c_str()))) {
            key = std::move(candidate);
            break;
        }
        if (errno != EEXIST) break;
        candidate = nextKey(issued);
    }
    // Also after a failure: the key counted for it is not given out again.
    saveLastID(issued);
    if (temporary && !key) ::unlink(temporary->c_str());
    return key;
}

std::optional<std::string> DocumentServer::_insertBlob(std::string_view data) { return insertNew(data); }

bool DocumentServer::_insertBlob(std::string_view data, const char* key) {
    if (!isValidKey(key)) return false;
    std::optional<std::string> temporary = writeTemporary(fanOutPath(key), data);
    if (!temporary) return false;
    if (::rename(temporary->c_str(), blobPath(key).c_str()) != 0) {
        ::unlink(temporary->c_str());
        return false;
    }
    return true;
}

std::optional<std::string> DocumentServer::insertSmallBlobContents(const char* text) {
    if (!text) return std::nullopt;
    return insertNew(std::string_view(text, std::strlen(text) + 1));
}

std::optional<std::string> DocumentServer::_getFile(const char* key) {
    if (!isValidKey(key)) return std::nullopt;
    int fd = QV_open(blobPath(key).c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) bytes.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    while (ok) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    QV_rclose(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

DocumentServer* DocumentServer::removeFileNoFree(const char* key) {
    if (!isValidKey(key)) return nullptr;
    if (::unlink(blobPath(key).c_str()) == 0) return this;
    if (errno != ENOENT) return nullptr;
    std::string flat = docPath_ + "/" + key;
    return ::unlink(flat.c_str()) == 0 ? this : nullptr;
}

bool DocumentServer::checkLike(const char* pattern, const char* key) {
    if (!isValidKey(key)) return false;
    FILE* in = QV_fopen(blobPath(key).c_str(), "r");
    if (!in) return false;
    // Each line is matched whole, however long, so a match is found
    // wherever in the line it lies.
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    bool matched = false;
    while (!matched && (n = ::getline(&line, &capacity, in)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        matched = XQlikecmp(line, pattern) == 0;
    }
    std::free(line);
    QV_fclose(in);
    return matched;
}

DocumentServer* DocumentServer::getContents(std::string& buffer, FILE* stream) {
    buffer.clear();
    if (!stream) return nullptr;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) buffer.append(chunk, n);
    if (std::ferror(stream)) {
        buffer.clear();
        buffer.shrink_to_fit();
        return nullptr;
    }
    return this;
}

void DocumentServer::_upgradeFile(const char* key) {
    if (!isValidKey(key)) return;
    std::string path = blobPath(key);
    FILE* in = QV_fopen(path.c_str(), "r");
    if (!in) return;
    char first[kUpgradeLineLimit + 1];
    std::fgets(first, sizeof first, in);
    std::string rest;
    bool read = getContents(rest, in) != nullptr;
    QV_fclose(in);
    if (!read) return;
    std::optional<std::string> temporary = writeTemporary(fanOutPath(key), rest);
    if (!temporary) return;
    if (::rename(temporary->c_str(), path.c_str()) != 0) ::unlink(temporary->c_str());
}

void DocumentServer::_updateAllFiles() {
    for (char c : kKeyAlphabet) {
        std::error_code error;
        std::vector<std::string> keys;
        for (const auto& entry : std::filesystem::directory_iterator(docPath_ + "/" + c, error)) {
            std::string name = entry.path().filename().string();
            if (isValidKey(name.c_str()) && entry.is_regular_file(error)) keys.push_back(std::move(name));
        }
        for (const std::string& key : keys) _upgradeFile(key.c_str());
    }
}

void DocumentServer::messageNotify(const char* text) { ServerObject::messageNotify(text); }

std::string DocumentServer::currentId() {
    std::lock_guard guard(docControlLock_);
    return currentId_;
}

} // namespace qv
