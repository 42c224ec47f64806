// What a stored table needs of a row lock: the record key it is held on.
// The row locks themselves (holder, for-update flag) come with the table
// locks; their process-wide mutex is here so the table can free its lock
// table under it.
#pragma once

#include "core/QVObject.h"

#include <cstdint>
#include <mutex>

namespace qv {

class RowLock : public QVObject {
public:
    virtual int32_t recordLocation() const = 0;
    // The lock's table goes: the lock leaves its holder's list and gives
    // back the holder's reference. Under lockControl.
    virtual void forgetTable() = 0;
    // The process-wide row-lock mutex; taken before any table's mutex.
    static std::mutex& lockControl();
};

} // namespace qv
