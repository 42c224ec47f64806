/*
 * Holds one row's new values as byte strings indexed by column number, with a flag beside each
 * that says whether the value counts. The setters get their string from slot, which grows both
 * vectors together and raises the flag, and the readers test the flag first. A reused list needs
 * reinit before each row, or columns of the row before would still count as given.
 */
#include "storage/ValueRow.h"

#include "core/Bytes.h"
#include "storage/StoredValue.h"

#include <cstring>

namespace qv {

// Only the flags drop; the strings stay until slot clears them for a new value.
void ValueRow::reinit() { std::fill(given_.begin(), given_.end(), 0); }

// Callers rule out negative columns first, since the cast would turn -1 into a huge index.
std::string& ValueRow::slot(int32_t column) {
    auto n = static_cast<size_t>(column);
    if (n >= values_.size()) {
        values_.resize(n + 1);
        given_.resize(n + 1, 0);
    }
    given_[n] = 1;
    values_[n].clear();
    return values_[n];
}

void ValueRow::setCorrectTypeField(int32_t column, const void* bytes, size_t len) {
    if (column < 0) return;
    slot(column).assign(static_cast<const char*>(bytes), len);
}

void ValueRow::setText(int32_t column, const char* text) {
    if (column < 0) return;
    std::string& s = slot(column);
    s.assign(text ? text : "\n");
    s.push_back('\0');
}

void ValueRow::setInt(int32_t column, int32_t value) {
    unsigned char b[4];
    putLE32s(b, value);
    setCorrectTypeField(column, b, 4);
}

void ValueRow::setLongLong(int32_t column, int64_t value) {
    unsigned char b[8];
    putLE64s(b, value);
    setCorrectTypeField(column, b, 8);
}

void ValueRow::setDouble(int32_t column, double value) {
    unsigned char b[8];
    putLEDouble(b, value);
    setCorrectTypeField(column, b, 8);
}

const unsigned char* ValueRow::getAdjField(int32_t column) {
    auto n = static_cast<size_t>(column);
    if (column < 0 || n >= given_.size() || !given_[n]) return nullptr;
    return reinterpret_cast<const unsigned char*>(values_[n].data());
}

void ValueRow::setField(int32_t column, char type, const char* text) {
    if (column < 0) return;
    storedValueFromText(type, text, slot(column));
}

void ValueRow::setAdjFieldToLongLong(int32_t column, int64_t value) { setLongLong(column, value); }

void ValueRow::cutAdjField(int32_t column, size_t length) {
    auto n = static_cast<size_t>(column);
    if (column < 0 || n >= given_.size() || !given_[n]) return;
    std::string& s = values_[n];
    size_t textLength = std::strlen(s.c_str());
    // Lengths are bytes up to the first zero: "Bergen" cut to 4 becomes "Berg" plus a new zero,
    // five bytes in all.
    if (textLength > length) {
        s.resize(length);
        s.push_back('\0');
    }
}

} // namespace qv
