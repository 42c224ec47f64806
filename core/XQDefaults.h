// The settings of one database: the text file "database.defaults" in its
// database directory (format: docs/formats/database.defaults.md), holding
// pairs of key and value lines such as the page buffer sizes of its tables.
//
// The server keeps one store for the life of the process
// (ServerObject::defaultObject). The store does not lock: it is read and set
// while tables are made or loaded and by the statement that sets a table
// option, and written back by the save cycle while no statement runs.
#pragma once

#include "core/QVObject.h"
#include "core/QVStorage.h"

#include <cstddef>
#include <string>

namespace qv {

class XQDefaults : public QVObject {
public:
    // Longest key and value a pair may hold, so that each line, newline
    // included, fits its 150- and 256-byte slot.
    static constexpr size_t kKeySlot = 150;
    static constexpr size_t kValueSlot = 256;
    static constexpr size_t kMaxKey = 148;
    static constexpr size_t kMaxValue = 254;

    // The store of the server's database:
    // "<installation>/Databases/<database>.db/database.defaults", with the
    // database name of ServerObject. Nothing is read yet.
    XQDefaults();
    // A store of the file at fileName, whole (a cut path would name another
    // file).
    explicit XQDefaults(const std::string& fileName);

    // Empties the store and reads the file; a missing file leaves it empty.
    // Clears the dirty mark.
    void readDefaults();

    // The value of the first pair whose key equals key exactly, NULL when
    // none. Reads the file first when it has not been read. The text stays
    // valid until the next setDefault, readDefaults or freeDefaults.
    const char* getDefault(const char* key);

    // Replaces the value of key, or appends the pair. Reads the file first
    // when it has not been read. Refuses (false, nothing changed) a NULL key
    // or value, a key or value holding a newline, a key longer than kMaxKey
    // or a value longer than kMaxValue: any of them would shift the pairs of
    // the file. Setting always marks the store dirty, even to the same value.
    bool setDefault(const char* key, const char* value);

    // Replaces the whole file with every pair, in store order (a store never
    // read reads the file first, so it rewrites what is there). Clears the
    // dirty mark and answers true when the new file is in place; on failure
    // the old file and the dirty mark are kept, so a later save tries again.
    bool writeDefaults();

    // Gives every pair whose key begins with prefix the key newPrefix +
    // the rest, or removes those pairs (newPrefix NULL); a pair whose new
    // key would not fit goes. Marks the store dirty when a pair changed;
    // answers how many did.
    uint32_t movePrefix(const char* prefix, const char* newPrefix);

    bool isDirty() const noexcept { return isDirty_; }
    // Drops the pairs; the next read or set reads the file again.
    void freeDefaults();

    const char* fileName() const noexcept { return fileName_.c_str(); }
    // Number of pairs held (0 before the first read).
    uint32_t count() const noexcept { return defaultTitles_ ? defaultTitles_->count() : 0; }

private:
    void readIfNeeded() {
        if (!defaultTitles_) readDefaults();
    }
    void append(const std::string& key, const std::string& value);

    Ref<QVStorage> defaultTitles_;
    Ref<QVStorage> defaultValues_;
    std::string fileName_;
    bool isDirty_ = false;
};

} // namespace qv
