// Stored tables for the search tests, a search root over them, and readers
// of a search's result: each joined row as the values of one column per
// slot ("-" for an empty slot).
#pragma once

#include "core/ConvertTypes.h"
#include "sql/CalcColumn.h"
#include "sql/InfoRoot.h"
#include "sql/StatementArena.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "sql/XQTokenize.h"
#include "storage/StoredTableFixture.h"
#include "storage/StoredValue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

// The text form of a stored value, "NULL" for a sentinel.
inline std::string shown(char type, const unsigned char* v) {
    if (!v) return "-";
    if (qv::isNullValue(type, v)) return "NULL";
    char buf[64];
    switch (type) {
    case 'I': case 'L': std::snprintf(buf, sizeof buf, "%d", qv::getLE32s(v)); return buf;
    case 'M': case 'Q': std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(qv::getLE64s(v))); return buf;
    case 'F': case '!': std::snprintf(buf, sizeof buf, "%.12g", qv::getLEDouble(v)); return buf;
    default: return reinterpret_cast<const char*>(v);
    }
}

// One result row: per slot the value of the given column of that slot.
inline std::vector<std::string> rowValues(qv::tempRecord& row, qv::InfoRoot& root, const std::vector<int32_t>& fields) {
    std::vector<std::string> out;
    for (int32_t s = 0; s < root.tableCount(); ++s) {
        qv::RecordPin pin = row.pin(s);
        const int32_t f = fields[static_cast<size_t>(s)];
        out.push_back(pin ? shown(root.getTable(s)->getType(f), pin.get()->getField(f)) : "-");
    }
    return out;
}

inline std::vector<std::vector<std::string>> resultOf(qv::sList& list, qv::InfoRoot& root,
                                                      const std::vector<int32_t>& fields) {
    std::vector<std::vector<std::string>> out;
    for (int32_t i = 0; i < list.count(); ++i) out.push_back(rowValues(*list.objectAt(i), root, fields));
    return out;
}

inline std::vector<std::vector<std::string>> sorted(std::vector<std::vector<std::string>> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Runs the root's search under the read permissions.
inline std::unique_ptr<qv::sList> run(qv::InfoRoot& root) {
    root.obtainReadPermissions();
    std::unique_ptr<qv::sList> list = root.doSearch();
    root.releaseReadPermissions();
    return list;
}

// An expression parsed from a text, its references bound to the root's
// tables ("table.column").
class Expr {
public:
    Expr(const std::string& text, qv::InfoRoot& root) {
        auto tk = qv::XQTokenize::tokenizeSQL(text);
        tokens_ = std::move(tk.tokens);
        source_ = std::make_unique<qv::TokenListSource>(tokens_.get(), nullptr, text.c_str());
        column_ = arena_.make<qv::CalcColumn>(arena_);
        int32_t index = 0;
        ok_ = column_->parseFormulaAt(index, *source_) != nullptr;
        if (!ok_) return;
        if (qv::QVList* refs = column_->getFillInList()) {
            for (uint32_t i = 0; i < refs->count(); ++i) {
                auto* ref = static_cast<qv::CalcVariable*>(refs->objectAt(i));
                const int32_t slot = root.getTableNum(ref->tableName());
                qv::Table* t = root.getTable(slot);
                for (int32_t c = 0; t && c < t->numFields(); ++c) {
                    if (std::string(t->getFldName(c)) == ref->fieldName()) {
                        ref->setTableLocation(slot);
                        ref->setFieldLocation(c);
                        ref->setType(t->getType(c));
                    }
                }
            }
        }
        column_->setupTypes();
    }
    ~Expr() = default;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    bool ok() const { return ok_; }
    qv::CalcColumn* get() { return column_; }

private:
    qv::StatementArena arena_;
    qv::TokenList tokens_;
    std::unique_ptr<qv::TokenListSource> source_;
    qv::CalcColumn* column_ = nullptr;
    bool ok_ = false;
};

inline void initSearchTests() {
    storageRoot();
    qv::ConvertTypes::initDefaults();
}

} // namespace qvtest
