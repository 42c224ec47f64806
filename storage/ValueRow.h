// The storage engine's own value list: the values of one row, column by
// column, in their stored form. The table rebuild fills one per row; tests
// and tools that write rows without SQL use it too.
#pragma once

#include "core/QVObject.h"
#include "storage/ValueList.h"

#include <string>
#include <vector>

namespace qv {

class ValueRow : public QVObject, public ValueList {
public:
    ValueRow() = default;

    // Empties the list for the next row (the table hook and time stamp stay).
    void reinit();
    // Sets the column's value to the given stored bytes (len bytes; texts
    // with their terminator).
    void setCorrectTypeField(int32_t column, const void* bytes, size_t len);
    void setText(int32_t column, const char* text);
    void setInt(int32_t column, int32_t value);
    void setLongLong(int32_t column, int64_t value);
    void setDouble(int32_t column, double value);
    void setTimeStamp(int64_t stamp) noexcept { timeStamp_ = stamp; }
    void setClientConnection(ClientConn* conn) noexcept { conn_ = conn; }

    const unsigned char* getAdjField(int32_t column) override;
    void setField(int32_t column, char type, const char* text) override;
    void setAdjFieldToLongLong(int32_t column, int64_t value) override;
    void cutAdjField(int32_t column, size_t length) override;
    void setTableHook(Table* table) override { table_ = table; }
    Table* getTableHook() override { return table_; }
    int64_t timeStamp() override { return timeStamp_; }
    bool evaluateUpdateFormulasUsing(record*) override { return true; }
    ClientConn* clientConnection() override { return conn_; }

private:
    std::string& slot(int32_t column);

    std::vector<std::string> values_;  // by column
    std::vector<char> given_;
    Table* table_ = nullptr;
    int64_t timeStamp_ = 0;
    ClientConn* conn_ = nullptr;
};

} // namespace qv
