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

std::atomic<long long> faultLimit{-1};
std::atomic<bool> faultCrash{false};

int openLocked(const char* path, int flags, mode_t mode = 0) {
    std::lock_guard guard(systemLock());
    return ::open(path, flags | O_CLOEXEC, mode);
}

void closeLocked(int fd) {
    std::lock_guard guard(systemLock());
    ::close(fd);
}

bool writeAll(int fd, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes bytes to a new temporary file (owner only) in dir and, with sync,
// flushes it to the disk. Its path, or nothing with no file left behind.
// Temporary names start with "." and hold "-", so they are never blob keys.
std::optional<std::string> writeTemporary(const std::string& dir, std::string_view bytes, bool sync) {
    static std::atomic<uint64_t> serial{0};
    std::string path = dir + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    int fd = openLocked(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return std::nullopt;
    bool ok;
    long long limit = faultLimit.exchange(-1);
    if (limit >= 0) {
        size_t cut = std::min(bytes.size(), static_cast<size_t>(limit));
        writeAll(fd, bytes.data(), cut);
        if (faultCrash.load()) ::_exit(3);
        ok = false;
    } else {
        ok = writeAll(fd, bytes.data(), bytes.size());
    }
    if (ok && sync) ok = ::fdatasync(fd) == 0;
    closeLocked(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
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
void setBlobWriteFault(size_t afterBytes, bool crash) {
    faultCrash.store(crash);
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
    database_ = std::string(name ? name : "") + ".doc";
    docPath_ = std::string(QV_databasePath()) + "/Databases/" + (name ? name : "") + ".db/database.doc";
    lastIDFile_ = docPath_ + "/.lastID";
    distributedChar_ = ServerObject::isDistributed() ? ServerObject::distributedChar() : 0;

    if (!makeDir()) {
        messageNotify(kNoDirectory);
        std::printf("%s\n", kNoDirectory);
        std::fflush(stdout);
        // A store without its directories cannot serve; ending as a failure
        // lets whoever started the server see that it did not come up.
        std::exit(1);
    }

    std::lock_guard guard(docControlLock_);
    char word[kCounterSize] = "";
    bool found = false;
    if (FILE* in = QV_fopen(lastIDFile_.c_str(), "r")) {
        found = std::fscanf(in, "%29s", word) == 1;
        QV_fclose(in);
        if (!found) word[0] = '\0';
        found = true;
    }
    if (found && isValidKey(word)) {
        std::memcpy(currentId_, word, sizeof currentId_);
    } else {
        if (found) messageNotify("The blob key counter \".lastID\" held no key; counting starts again.");
        std::snprintf(currentId_, sizeof currentId_, "%s", kFreshCounter);
        writeLastID();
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

void DocumentServer::writeLastID() {
    // No flush to the disk: a counter that a power loss set back is still
    // safe, because a new key is never linked over an existing blob.
    std::string_view text(currentId_, std::min(std::strlen(currentId_), kKeyLength));
    std::optional<std::string> temporary = writeTemporary(docPath_, text, false);
    if (!temporary) return;
    if (::rename(temporary->c_str(), lastIDFile_.c_str()) != 0) ::unlink(temporary->c_str());
}

std::optional<std::string> DocumentServer::insertNew(std::string_view data) {
    std::optional<std::string> temporary = writeTemporary(docPath_, data, true);
    if (!temporary) return std::nullopt;
    std::optional<std::string> key;
    {
        std::lock_guard guard(docControlLock_);
        for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
            std::string candidate = getNewId();
            // link, unlike rename, never replaces a file that appeared at the
            // key since getNewId looked (a blob stored under a given key).
            if (::link(temporary->c_str(), blobPath(candidate.c_str()).c_str()) == 0) {
                key = std::move(candidate);
                break;
            }
            if (errno != EEXIST) break;
        }
        writeLastID();
    }
    ::unlink(temporary->c_str());
    return key;
}

std::optional<std::string> DocumentServer::_insertBlob(std::string_view data) { return insertNew(data); }

bool DocumentServer::_insertBlob(std::string_view data, const char* key) {
    if (!isValidKey(key)) return false;
    std::optional<std::string> temporary = writeTemporary(docPath_, data, true);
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
    int fd = openLocked(blobPath(key).c_str(), O_RDONLY);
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
    closeLocked(fd);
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
    std::optional<std::string> temporary = writeTemporary(docPath_, rest, true);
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
