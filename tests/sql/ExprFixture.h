// A small world for expression tests: a temporary installation with known
// display settings, two tables of a search (slot 0 "t", slot 1 "u"), a joined
// row holding their stored values, and the parse-bind-evaluate sequence the
// statement code runs.
#pragma once

#include "core/ClientConn.h"
#include "core/ConvertTypes.h"
#include "core/Dictionary.h"
#include "core/ServerObject.h"
#include "sql/CalcColumn.h"
#include "sql/CalcFormula.h"
#include "sql/StatementArena.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "sql/XQTokenize.h"
#include "storage/StoredValue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// QV_ROOT set to a fresh directory whose settings show money as "$1,234.56".
class ExprRoot {
public:
    ExprRoot() {
        ::setenv("QV_ROOT", root.path().c_str(), 1);
        ::setenv("TZ", "UTC", 1);
        std::filesystem::create_directory(root.file("logs"));
        qv::ServerObject::setDatabaseName("shop");
        writeFile(root.file("QvDefaults"), qv::encode(qv::Dictionary{{"MoneyPrefix", "$"}, {"MoneyPostfix", ""}}));
        qv::ConvertTypes::initDefaults();
    }
    TempDir root;
};

struct Column {
    std::string name;
    char type;
    std::string value; // as text, "\n" for NULL; stored by the column's type
};

// The joined row: slot -> column -> stored bytes; a slot not filled is empty.
class TestRow : public qv::JoinedRow {
public:
    void set(int32_t slot, int32_t field, char type, const std::string& text) {
        std::string stored;
        qv::storedValueFromText(type, text.c_str(), stored);
        values_[{slot, field}] = stored;
    }
    void empty(int32_t slot) {
        for (auto it = values_.begin(); it != values_.end();) {
            it = it->first.first == slot ? values_.erase(it) : std::next(it);
        }
    }
    const unsigned char* getField(int32_t slot, int32_t field) override {
        auto it = values_.find({slot, field});
        return it == values_.end() ? nullptr : reinterpret_cast<const unsigned char*>(it->second.data());
    }

private:
    std::map<std::pair<int32_t, int32_t>, std::string> values_;
};

// The two tables of the search and the row being evaluated.
inline const std::vector<std::vector<Column>>& tables() {
    static const std::vector<std::vector<Column>> t = {
        {{"name", 'C', "abc"},        {"price", 'M', "12.50"},      {"qty", 'I', "2"},
         {"born", 'D', "@2001-02-03"}, {"at", 'T', "#13:05"},        {"ratio", 'F', "1.5"},
         {"big", 'Q', "9007199254740993"}, {"stamp", '!', "1000"}, {"n", 'L', "30000000"},
         {"id", 'I', "7"},            {"nul", 'C', "\n"},           {"empty", 'C', ""},
         {"zero", 'I', "0"},          {"nprice", 'M', "\n"}},
        {{"b", 'I', "4"}, {"id", 'I', "9"}, {"ref", 'I', "2"}},
    };
    return t;
}
inline const char* tableName(int32_t slot) { return slot == 0 ? "t" : "u"; }

// One expression parsed from a statement text and bound to the tables.
class Parsed {
public:
    explicit Parsed(const std::string& text, qv::ClientConn* conn = nullptr) {
        auto tk = qv::XQTokenize::tokenizeSQL(text);
        tokens_ = std::move(tk.tokens);
        source_ = std::make_unique<qv::TokenListSource>(tokens_.get(), conn, text.c_str());
        column_ = arena_.make<qv::CalcColumn>(arena_);
        ok_ = column_->parseFormulaAt(index_, *source_) != nullptr;
        if (!ok_) return;
        if (qv::QVList* refs = column_->getFillInList()) {
            for (uint32_t i = 0; i < refs->count(); ++i) bind(static_cast<qv::CalcVariable*>(refs->objectAt(i)));
        }
        column_->setupTypes();
        for (int32_t slot = 0; slot < 2; ++slot) {
            for (size_t f = 0; f < tables()[slot].size(); ++f) {
                const Column& c = tables()[slot][f];
                row.set(slot, static_cast<int32_t>(f), c.type, c.value);
            }
        }
    }

    bool ok() const { return ok_; }
    int32_t index() const { return index_; }
    qv::CalcColumn& column() { return *column_; }
    qv::StatementArena& arena() { return arena_; }

    // Loads the references from the row and reads the value as text.
    std::string text(char type = 'C') {
        column_->setValuesUsingTempRecord(row);
        return column_->forceToType(type).text();
    }
    char type() const { return column_->naturalType(); }

    TestRow row;

private:
    static void bind(qv::CalcVariable* ref) {
        const int32_t slot = std::string(ref->tableName()) == "u" ? 1 : 0;
        const auto& cols = tables()[slot];
        for (size_t f = 0; f < cols.size(); ++f) {
            if (cols[f].name == ref->fieldName()) {
                ref->setTableLocation(slot);
                ref->setFieldLocation(static_cast<int32_t>(f));
                ref->setType(cols[f].type);
                return;
            }
        }
        ADD_FAILURE() << "no column " << ref->fieldName();
    }

    qv::StatementArena arena_;
    qv::TokenList tokens_;
    std::unique_ptr<qv::TokenListSource> source_;
    qv::CalcColumn* column_ = nullptr;
    int32_t index_ = 0;
    bool ok_ = false;
};

// The tree written out: (op left right), fn313[args], [list], t.name, literals
// as their text.
inline std::string shape(qv::CalcNode* node) {
    using namespace qv;
    if (!node) return "-";
    if (auto* fn = dynamic_cast<CalcFunction*>(node)) return "fn" + std::to_string(fn->function()) + shape(fn->rightSide());
    if (auto* f = dynamic_cast<CalcFormula*>(node)) {
        const int32_t op = f->operation();
        return std::string("(") + static_cast<char>(op) + " " + shape(f->leftSide()) + " " + shape(f->rightSide()) + ")";
    }
    if (auto* list = dynamic_cast<CalcList*>(node)) {
        std::string s = "[";
        for (uint32_t i = 0; i < list->count(); ++i) s += (i ? ", " : "") + shape(list->objectAt(i));
        return s + "]";
    }
    if (auto* ref = dynamic_cast<CalcVariable*>(node)) {
        return *ref->tableName() ? std::string(ref->tableName()) + "." + ref->fieldName() : ref->fieldName();
    }
    if (auto* v = dynamic_cast<Variable*>(node)) {
        if (v->isNull()) return "NULL";
        return v->naturalType() == 'C' ? "'" + std::string(v->forceToType('C').text()) + "'" : v->forceToType('C').text();
    }
    return "?";
}

} // namespace qvtest
