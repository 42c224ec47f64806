// LOCK RECORD and UNLOCK RECORD: a client holds one stored row for itself
// between statements. The row is named by its row id and found through the
// unique index of "_rowid"; the lock is the client connection's (row-lock
// mutex inside ClientConn).
#include "core/Bytes.h"
#include "core/ClientConn.h"
#include "core/Numbers.h"
#include "core/ServerObject.h"
#include "core/Text.h"
#include "executor/StatementSupport.h"
#include "executor/executor.h"
#include "sql/TokenNumbers.h"
#include "sql/tempRecord.h"
#include "storage/FieldIndex.h"
#include "storage/StaticRecord.h"
#include "storage/StaticTable.h"

#include <cstdlib>
#include <string>

namespace qv {

namespace {

struct LockTarget {
    Ref<Table> table;
    staticTable* stored = nullptr;
    int32_t recordKey = -1;
    int64_t rowid = 0;
    char key[FieldIndex::kKeySize] = "";
};

// Reads "rowid table" and finds the record. The index key holds the id's
// low 32 bits only: the record found must carry the whole id.
int32_t findTarget(executor& ex, ClientConn* conn, int32_t token, const char* idMissing, const char* notFound,
                   LockTarget& target) {
    int32_t pos = static_cast<int32_t>(ex.keywordIndex());
    std::string text;
    if (ex.nextToken(pos, text) != token) return 0;
    int32_t t = ex.nextToken(pos, text);
    if (t != tok::String && t != tok::Integer) return ex.statementError("%s", idMissing);
    target.rowid = std::atoll(text.c_str());
    if (ex.nextToken(pos, text) != tok::Label) return ex.statementError("Table Name expected but not found.");
    std::string name = limitText(text, 49);
    target.table = findOpenTable(name.c_str());
    target.stored = dynamic_cast<staticTable*>(target.table.get());
    if (!target.stored) return ex.statementError("Table '%s' could not be found.", name.c_str());
    // Locking a row says it exists and keeps it from others: the select
    // right is needed.
    if (conn && !target.table->checkPermission(conn->login(), conn->group(), 1, 0, 0, 0))
        return ex.statementError("user %s does not have permission to select from %s.", conn->login(), name.c_str());
    auto* index = dynamic_cast<UniqueFieldIndex*>(target.table->getHashTable());
    if (index) index->generatedKeyStringFor(target.rowid, target.key);
    target.key[FieldIndex::kKeySize - 1] = '\0';
    target.table->fobtainReadPermission();
    int32_t recordKey = index ? index->valueForUniqueKey(target.key) : -1;
    if (recordKey != -1) {
        RecordPin pin(target.table->getElementList(), recordKey);
        const unsigned char* id = pin ? pin.get()->getField(0) : nullptr;
        if (!id || getLE64s(id) != target.rowid) recordKey = -1;
    }
    target.table->releaseReadPermission();
    if (recordKey == -1) return ex.statementError(notFound, target.key);
    target.recordKey = recordKey;
    return 1;
}

} // namespace

int32_t executor::sysLockRecord(ClientConn* conn) {
    setResultLength(0);
    LockTarget target;
    if (!findTarget(*this, conn, tok::LockRecord, "ROWID value expected but not found.",
                    "Could not find record with _rowid '%s'.", target))
        return 0;
    if (!conn) return 1;
    char message[ClientConn::kLockMessageSize] = "";
    bool locked = conn->tryToLockRecord(target.recordKey, target.stored, message);
    conn->setMessage(message);
    return locked ? 1 : 0;
}

int32_t executor::sysUnlockRecord(ClientConn* conn) {
    setResultLength(0);
    LockTarget target;
    if (!findTarget(*this, conn, tok::UnlockRecord, "_rowid value expected but not found.",
                    "Could not find record with id '%s'.", target))
        return 0;
    if (!conn || !conn->unlockRecord(target.recordKey, target.stored))
        return statementError("Record was not locked.");
    // The notification names the row by its canonical decimal id.
    char decimal[kLongLongTextSize];
    ServerObject::changeAction("(unlock)", target.table->getTableName(), lltoa(target.rowid, decimal), "", "");
    return 1;
}

} // namespace qv
