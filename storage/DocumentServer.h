// The blob store of a database: one file per blob key under the blob
// directory "<root>/Databases/<db>.db/database.doc", spread over 35 fan-out
// directories named by the key's first character, and the key counter kept in
// ".lastID" there (docs/formats/blob-store.md, docs/formats/last-id.md).
//
// Keys. New keys are counted up in base 35 over kKeyAlphabet, the first
// character being the lowest digit, so consecutive keys land in different
// fan-out directories. On a distributed server the sixth character of every
// new key is the server's distributed character and the carry of the count
// passes over that place, so the places after it keep counting. Every key
// that reaches an operation, new or given, is checked first (isValidKey): 8
// to 10 characters, each a letter or a digit. No path is ever made from any
// other key, so a key from a client can never name a file outside the blob
// directory.
//
// Writes. A blob is written to a temporary file in its fan-out directory,
// flushed to the disk and then put in place by one rename: over the old blob
// for a given key, never over an existing file for a new key. A reader sees
// the old blob or the new one whole, and a crash leaves no cut blob.
// ".lastID" is written into its spare file, which is then exchanged with it
// in one rename, so it too is always one whole text.
//
// Locks. docControlLock guards the counter: held while a new key is counted
// (a look-up of its place per key), never while a file is written, linked or
// read. ".lastID" is rewritten under lastIDWriter, which is taken before
// docControlLock; stores that finish at once share one rewrite. Reads,
// writes and removals of blobs run side by side. Opens and closes take
// systemLock inside (core/Locks.h).
#pragma once

#include "core/QVObject.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class DocumentServer : public QVObject {
public:
    // The 35 key characters in counting order (no 0).
    static constexpr std::string_view kKeyAlphabet = "abcdefghijklmnopqrstuvwxyz123456789";
    static constexpr size_t kKeyLength = 8;       // new keys and ".lastID"
    static constexpr size_t kMaxKeyLength = 10;   // longest key accepted
    static constexpr size_t kDistributedPlace = 5;  // the sixth character
    // The counter of a store without ".lastID": the key before "aaaaaaaa".
    static constexpr const char* kFreshCounter = "99999999";
    static constexpr size_t kCounterSize = 30;    // counter text, terminator included
    // The first line an upgrade drops is cut at this many bytes.
    static constexpr size_t kUpgradeLineLimit = 511;

    DocumentServer() = default;
    ~DocumentServer() override;
    DocumentServer(const DocumentServer&) = delete;
    DocumentServer& operator=(const DocumentServer&) = delete;

    // Whether key may name a blob: 8 to 10 characters, each a letter or a
    // digit (the key alphabet and the distributed characters).
    static bool isValidKey(const char* key) noexcept;

    // Sets the store up for the database name: paths, directories (makeDir)
    // and the counter from ".lastID" ("99999999", and a new ".lastID", when
    // it is missing or holds no valid key). When the directories can be
    // neither found nor made, "could not create BLOB directory." goes to the
    // server's messages and standard output and the process ends with
    // status 1. Answers this.
    DocumentServer* initWithDB(const char* name);
    // Makes the blob directory and its 35 fan-out directories (owner only)
    // where missing; nullptr when one can be neither found nor made.
    DocumentServer* makeDir();

    // Counts key (at least 8 characters) up by one: "z" becomes "1", "9"
    // becomes "a" with a carry to the next place, anything else the next
    // byte; a carry past the last character is dropped. On a distributed
    // server the carry passes over the sixth place.
    void incrementId(char* key) const noexcept;
    // Counts the counter up to the next key whose fan-out place is free and
    // answers it. The caller holds docControlLock.
    std::string getNewId();

    // Stores data under a new key and rewrites ".lastID"; the key, or
    // nothing when the file could not be written (that key is not given out
    // again).
    std::optional<std::string> _insertBlob(std::string_view data);
    // Stores data under key, replacing the blob there; the counter is not
    // touched. false for a refused key or when the file could not be
    // written (the old blob then stays whole).
    bool _insertBlob(std::string_view data, const char* key);
    // A new blob of the text and its terminating zero byte; nothing for no
    // text or when the file could not be written.
    std::optional<std::string> insertSmallBlobContents(const char* text);
    // The bytes of the key's blob; nothing for a refused key or when the
    // blob is missing or cannot be read.
    std::optional<std::string> _getFile(const char* key);
    // Removes the key's blob from its fan-out place or, when it is not
    // there, from the older flat place in the blob directory. nullptr for a
    // refused key, when neither exists or when the removal fails.
    DocumentServer* removeFileNoFree(const char* key);
    bool _removeFile(const char* key) { return removeFileNoFree(key) != nullptr; }
    // Whether one line of the key's blob (without its newline) matches the
    // LIKE pattern; false for a refused key or a missing blob.
    bool checkLike(const char* pattern, const char* key);
    // Reads the rest of stream into buffer (replacing what it held); nullptr,
    // with buffer emptied, without a stream or on a read error.
    DocumentServer* getContents(std::string& buffer, FILE* stream);
    // The upgrade of one blob written by an older version: its first line
    // (up to 511 bytes and its newline) is dropped, the rest written back in
    // place. Nothing for a refused key or a missing blob; the blob stays as
    // it was when it cannot be read or written.
    void _upgradeFile(const char* key);
    // _upgradeFile for every blob of every fan-out directory.
    void _updateAllFiles();

    // Passes text to the server's messages.
    void messageNotify(const char* text);
    // The server's idle clean-up calls it; the store keeps nothing to clean.
    void cleanup() {}

    // The last key given out.
    std::string currentId();
    const std::string& docPath() const noexcept { return docPath_; }
    const std::string& lastIDFile() const noexcept { return lastIDFile_; }
    // The fan-out place of a valid key, and its directory.
    std::string blobPath(const char* key) const;
    std::string fanOutPath(const char* key) const;
    std::mutex& docControlLock() noexcept { return docControlLock_; }

private:
    // Replaces ".lastID" by text; the caller holds lastIDWriter. A failed
    // write (false) leaves the counter correct in memory.
    bool writeLastID(std::string_view text);
    // Makes ".lastID" cover the issued-th key given out (or a later one).
    void saveLastID(uint64_t issued);
    // Stores the bytes under a new key: the caller's temporary file is linked
    // in place under the next free key. The key, or nothing.
    std::optional<std::string> insertNew(std::string_view data);

    std::mutex docControlLock_;
    uint64_t issued_ = 0;  // keys given out by this object (docControlLock)
    // Serialises the writers of ".lastID"; taken before docControlLock.
    std::mutex lastIDWriter_;
    uint64_t written_ = 0;  // the last issued_ that ".lastID" covers (lastIDWriter)
    char currentId_[kCounterSize] = "";
    std::string docPath_;
    std::string lastIDFile_;
    std::string spareFile_;  // ".lastID.spare": the other half of each exchange
    int lastIDFd_ = -1;      // the file now named ".lastID" (lastIDWriter)
    int spareFd_ = -1;       // the file now named ".lastID.spare" (lastIDWriter)
    bool lastIDTrimmed_ = false;  // the file holds kKeyLength bytes (lastIDWriter)
    bool spareTrimmed_ = false;
    char distributedChar_ = 0;  // 0 on a server that is not distributed
};

namespace testing {
// Fault injection for blob writes. With a limit set, the blob or ".lastID"
// write after the next skipWrites ones puts at most afterBytes bytes into
// its temporary or spare file and then either fails as a short write would
// (crash false: the write answers failure) or ends the process at once with
// status 3 (crash true), as a crash in the middle of the write would. One
// write only; then cleared.
void setBlobWriteFault(size_t afterBytes, bool crash, int skipWrites = 0);
void clearBlobWriteFault();
} // namespace testing

} // namespace qv
