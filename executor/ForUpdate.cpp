// The row locks of SELECT ... FOR UPDATE / HOLDLOCK over the rows a search
// found.
#include "core/ClientConn.h"
#include "executor/executor.h"
#include "sql/tempRecord.h"
#include "storage/RecordLock.h"
#include "storage/StaticTable.h"

#include <mutex>
#include <string>
#include <vector>

namespace qv {

namespace {

// The keys of one slot that the client does not hold already.
class KeyList final : public JoinedRowKeys {
public:
    int32_t count() const override { return static_cast<int32_t>(keys.size()); }
    int32_t recordLocation(int32_t row, int32_t) const override { return keys[static_cast<size_t>(row)]; }
    std::vector<int32_t> keys;
};

// Who holds a lock on one of keys other than conn; empty when nobody.
std::string otherHolder(const std::vector<int32_t>& keys, staticTable* table, ClientConn* conn, KeyList* free) {
    std::lock_guard guard(RowLock::lockControl());
    for (int32_t key : keys) {
        auto* held = static_cast<RecordLock*>(table->findLock(key));
        if (!held) {
            if (free) free->keys.push_back(key);
            continue;
        }
        if (held->clientConn() != conn) return held->clientConn() ? held->clientConn()->login() : "";
    }
    return {};
}

} // namespace

int32_t executor::lockForUpdate(sList* rows, int32_t slot, staticTable* table, ClientConn* conn) {
    if (!rows || rows->count() == 0 || !conn || !table) return 1;
    std::vector<int32_t> keys;
    for (int32_t i = 0; i < rows->count(); ++i) {
        int32_t key = rows->recordLocation(i, slot);
        if (key != -1) keys.push_back(key);
    }
    // A row another client holds fails the statement: answering success
    // without its rows would read as "no such row". Rows this client holds
    // already are returned as they are.
    KeyList free;
    std::string holder = otherHolder(keys, table, conn, &free);
    if (holder.empty() && (free.keys.empty() || conn->tryToLockTempRecords(free, 0, table))) return 1;
    // Someone took a lock between the look and the locking.
    if (holder.empty()) holder = otherHolder(keys, table, conn, nullptr);
    return statementError("Record already locked by %s", holder.c_str());
}

} // namespace qv
