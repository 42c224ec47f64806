/*
 * Keeps a table's columns and access rights, and finds unused row ids. Columns sit in fieldNames_,
 * with their type codes at the same positions in fieldtypes_; createTableFromList puts the hidden
 * columns first, so the row id is column 0, where getHashTable looks for its index. Rights are a
 * list replaced as a whole under rightsLock_, while checks read the list they took; a missing or
 * empty list leaves the table open. Row ids start from a seed drawn under controlLock_ and may be
 * changed by the replication peer.
 */
#include "storage/Table.h"

#include "core/ReplicationChannel.h"
#include "core/Text.h"

#include <cstdio>
#include <cstring>

namespace qv {

namespace {
struct HiddenColumn {
    const char* name;
    char type;
    int32_t length;
    const char* olderNames[2];
};

// The order here is the column order of a new table; moving "_rowid" from the front would make
// getHashTable return another column's index.
constexpr HiddenColumn kHidden[Table::kHiddenColumns] = {
    {"_rowid", 'Q', 8, {"rowid", "id"}},
    {"_lock", 'C', 3, {"wlock", nullptr}},
    {"_owner", 'C', 30, {"wowner", nullptr}},
    {"_created", '!', 8, {"wcreated", nullptr}},
    {"_timestamp", 'L', 4, {"wgroup", nullptr}},
    {"_version", 'L', 4, {"_updated", "wupdated"}},
};
} // namespace

// During construction this runs Table's own initWith, not an override such as staticTable's.
Table::Table() { initWith(); }

namespace {
// An entry is four '0' or '1' characters for select, insert, update and delete, then the
// terminated name: "1100bob" lets bob select and insert.
const char* rightsName(const void* entry) { return static_cast<const char*>(entry) + 4; }
bool grants(const char* entry, int index) { return entry[index] == '1'; }
} // namespace

// In an existing entry a flag of -1 keeps the right, 0 takes it away and other values grant it:
// "1100bob" with -1, 0, 1, -1 becomes "1010bob". Answers false only for a missing, empty or too
// long name.
bool Table::newPermission(const char* name, int select, int insert, int update, int del) {
    // A name that does not fit its entry is refused: two long names cut to
    // one would share their rights.
    if (!name || name[0] == '\0' || std::strlen(name) >= kRightsEntrySize - 4) return false;
    int flags[4] = {select, insert, update, del};
    std::lock_guard guard(rightsLock_);
    bool noRevoke = true;
    for (int f : flags) noRevoke = noRevoke && f != 0;
    // This drops the entries of all other names too, since without a list everyone has every
    // right.
    if (std::strcmp(name, "*") == 0 && noRevoke) {
        permissionStorage_.reset();
        return true;
    }
    // Copy on write: a check walks the entries it took without a lock, so
    // a published list is never changed.
    uint32_t count = permissionStorage_ ? permissionStorage_->count() : 0;
    Ref<QVStorage> rights = make<QVStorage>(count + 1, static_cast<uint32_t>(kRightsEntrySize));
    bool found = false;
    for (uint32_t i = 0; i < count; ++i) {
        char entry[kRightsEntrySize];
        std::memcpy(entry, permissionStorage_->elementAt(i), kRightsEntrySize);
        if (std::strcmp(rightsName(entry), name) == 0) {
            found = true;
            bool any = false;
            for (int f = 0; f < 4; ++f) {
                if (flags[f] != -1) entry[f] = flags[f] ? '1' : '0';
                any = any || entry[f] == '1';
            }
            // An entry left without rights goes, unless it is the last one:
            // removing that would open a table its rights had closed.
            if (!any && count > 1) continue;
        }
        rights->addElement(entry);
    }
    if (!found) {
        char entry[kRightsEntrySize] = {};
        // A new entry has no earlier rights to keep, so -1 counts as 0 here. Even an entry without
        // rights is added, and as the first one it closes the table to other names.
        std::snprintf(entry, sizeof entry, "%d%d%d%d%s", select == 1, insert == 1, update == 1, del == 1, name);
        rights->addElement(entry);
    }
    permissionStorage_ = std::move(rights);
    return true;
}

Ref<QVStorage> Table::permissionStorage() const {
    std::lock_guard guard(rightsLock_);
    return permissionStorage_;
}

void Table::setPermissionStorage(Ref<QVStorage> rights) {
    std::lock_guard guard(rightsLock_);
    permissionStorage_ = std::move(rights);
}

void Table::clearPermissions() { setPermissionStorage(nullptr); }

// Reports the rights under exactly this name; entries for a group or "*" are not added in, as
// checkPermission would consider them. Null out pointers are skipped.
void Table::getPermission(const char* name, int* select, int* insert, int* update, int* del) const {
    int* out[4] = {select, insert, update, del};
    Ref<QVStorage> rights = permissionStorage();
    bool open = !rights || rights->count() == 0 || (name && std::strcmp(name, "admin") == 0);
    const char* found = nullptr;
    for (uint32_t i = 0; !open && name && i < rights->count(); ++i) {
        auto* entry = static_cast<const char*>(rights->elementAt(i));
        if (std::strcmp(rightsName(entry), name) == 0) found = entry;
    }
    for (int f = 0; f < 4; ++f) {
        if (out[f]) *out[f] = open ? 1 : (found && grants(found, f));
    }
}

// Answers this table when access is granted, else nullptr. A single entry must grant everything
// asked: with select from the login's entry and insert from the group's, a request for both is
// refused.
Table* Table::checkPermission(const char* login, const char* group, int select, int insert, int update, int del) {
    Ref<QVStorage> rights = permissionStorage();
    if (!rights || rights->count() == 0) return this;
    if ((login && std::strcmp(login, "admin") == 0) || (group && std::strcmp(group, "admin") == 0)) return this;
    int asked[4] = {select, insert, update, del};
    for (uint32_t i = 0; i < rights->count(); ++i) {
        auto* entry = static_cast<const char*>(rights->elementAt(i));
        const char* who = rightsName(entry);
        bool named = (login && std::strcmp(who, login) == 0) || (group && std::strcmp(who, group) == 0) ||
                     std::strcmp(who, "*") == 0;
        if (!named) continue;
        bool all = true;
        for (int f = 0; f < 4; ++f) all = all && (!asked[f] || grants(entry, f));
        if (all) return this;
    }
    return nullptr;
}

Table::~Table() {
    forgetIntent();
    removeColumns();
}

void Table::initWith() {
    readState_.store(0);
    wantsToWrite_ = 0;
    normalOperation_ = 1;
    deleteCount_ = 0;
}

void Table::setTableName(const char* name) { copyLimited(tableName_, sizeof tableName_, name ? name : ""); }

void Table::removeColumns() {
    fieldNames_.freeObjects();
    fieldtypes_[0] = '\0';
}

// The list takes over the reference through detach, and removeColumns gives it up. A refused
// column leaves the table unchanged; fieldtypes_ needs room for kMaxColumns codes and a
// terminator.
bool Table::appendColumn(Ref<FieldDescriptor> column) {
    int32_t n = numFields();
    if (!column || n >= kMaxColumns) return false;
    column->setTableObject(this);
    column->setFieldLocation(n);
    fieldtypes_[n] = column->fieldType();
    fieldtypes_[n + 1] = '\0';
    fieldNames_.addObject(column.detach());
    return true;
}

// Builds new descriptors from the list's descriptions, which stay untouched. Answers false when a
// column did not fit; indexes are left to createIndexes.
bool Table::createTableFromList(const QVList& list) {
    initWith();
    removeColumns();
    for (int32_t n = 0; n < kHiddenColumns; ++n) {
        Ref<FieldDescriptor> column = make<FieldDescriptor>();
        column->setFieldName(kHidden[n].name);
        column->setFieldType(kHidden[n].type);
        column->setLength(kHidden[n].length);
        appendColumn(column);
    }
    bool allTaken = true;
    for (uint32_t i = 0; i < list.count(); ++i) {
        auto* description = dynamic_cast<FieldDescriptor*>(list.objectAt(i));
        if (!description) continue;
        const char* name = description->fieldName();
        // Repeated names and hidden names, older ones included, are skipped without changing the
        // answer, so another table's full column list can be passed in: its "_rowid" is not added
        // twice.
        if (getFieldObjectNamed(name) || isRequiredField(name) >= 0) continue;
        Ref<FieldDescriptor> column = make<FieldDescriptor>();
        column->setFieldName(name);
        column->setFieldType(description->fieldType());
        column->setLength(description->length());
        column->setNotNull(description->notNull());
        column->setIndexType(description->indexType());
        column->setDefaultValue(description->defaultValue());
        column->setGenerateValues(description->generateValues());
        if (!appendColumn(column)) allTaken = false;
    }
    return allTaken;
}

int32_t Table::isRequiredField(const char* name) {
    if (!name) return -1;
    for (int32_t n = 0; n < kHiddenColumns; ++n) {
        if (std::strcmp(name, kHidden[n].name) == 0) return n;
        for (const char* older : kHidden[n].olderNames) {
            if (older && std::strcmp(name, older) == 0) return n;
        }
    }
    return -1;
}

const char* Table::getRequiredField(int32_t n) { return n >= 0 && n < kHiddenColumns ? kHidden[n].name : ""; }
char Table::getRequiredType(int32_t n) { return n >= 0 && n < kHiddenColumns ? kHidden[n].type : 'C'; }
int32_t Table::getRequiredLength(int32_t n) { return n >= 0 && n < kHiddenColumns ? kHidden[n].length : 0; }

void Table::createIndexes() {
    for (uint32_t i = 0; i < fieldNames_.count(); ++i) {
        auto* column = static_cast<FieldDescriptor*>(fieldNames_.objectAt(i));
        if (column->indexType() != 0) column->createIndex();
    }
}

// Tries values until one is not in the column's unique index; without such an index the first is
// taken. The loop relies on rowSeed giving a different seed in later rounds. Answers 0 when there
// is no such column.
int64_t Table::uniqueRowIDForColumn(int32_t n) {
    FieldDescriptor* column = getFieldObject(n);
    if (!column) return 0;
    auto* unique = dynamic_cast<UniqueFieldIndex*>(column->fieldIndex());
    int peerAnswersTaken = 0;
    for (;;) {
        int64_t seed;
        {
            std::lock_guard guard(controlLock_);
            seed = column->rowSeed();
        }
        // Outside the table's mutex: the peer may take its time.
        int64_t value = peerAnswersTaken < kPeerKeyAttempts ? ReplicationChannel::replicator()->generateKey(seed) : seed;
        if (!unique || !isRowidUsed(value, unique)) return value;
        // Only a taken value that differs from the seed counts against the peer. After
        // kPeerKeyAttempts of these the seeds are used directly, so a peer repeating taken keys
        // cannot hold the loop forever.
        if (value != seed) ++peerAnswersTaken;
    }
}

// Without an index given, column 0's is searched; if that is no unique index either, every value
// counts as unused.
bool Table::isRowidUsed(int64_t value, UniqueFieldIndex* index) {
    if (!index) index = dynamic_cast<UniqueFieldIndex*>(getHashTable());
    if (!index) return false;
    return index->valueForUniqueValue(value) != -1;
}

FieldIndex* Table::getHashTable() const { return fieldIndex(0); }

FieldDescriptor* Table::getFieldObject(int32_t n) const {
    // Checked before the cast, which would turn -1 into 4294967295.
    if (n < 0) return nullptr;
    return static_cast<FieldDescriptor*>(fieldNames_.objectAt(static_cast<uint32_t>(n)));
}

FieldIndex* Table::fieldIndex(int32_t n) const {
    FieldDescriptor* column = getFieldObject(n);
    return column ? column->fieldIndex() : nullptr;
}

FieldDescriptor* Table::getFieldObjectNamed(const char* name) const {
    if (!name) return nullptr;
    for (uint32_t i = 0; i < fieldNames_.count(); ++i) {
        auto* column = static_cast<FieldDescriptor*>(fieldNames_.objectAt(i));
        if (std::strcmp(column->fieldName(), name) == 0) return column;
    }
    return nullptr;
}

const char* Table::getFldName(int32_t n) const {
    FieldDescriptor* column = getFieldObject(n);
    return column ? column->fieldName() : nullptr;
}

} // namespace qv
