// Expressions against SQLite: the same 20 expressions (arithmetic,
// comparisons, functions, text concatenation) over the same values.
//
// BM_ParseEvaluate: tokenize "SELECT <expression>", parse, bind the field
// references, set the types up, load the row and evaluate; the statement's
// arena is reset after each expression, as an executor does at a statement's
// end. BM_SqlitePrepareStep: sqlite3_prepare_v2 of "SELECT <expression>"
// with the values as parameters, bind, step, finalize.
// BM_Evaluate: an already parsed tree, loaded from the row and evaluated.
// BM_SqliteStep: a prepared statement reset, bound and stepped.
// Each iteration runs all 20 expressions once.
#include "sql/CalcColumn.h"
#include "sql/StatementArena.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "sql/XQTokenize.h"
#include "storage/StoredValue.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One column of the test row. Both sides read the same text value: Row converts it to the stored
// form for its type letter, and bindRow turns it into a SQLite parameter.
struct Field {
    const char* name;
    char type;
    const char* value;
};

// The row: parameter n of the SQLite form is field n - 1.
const Field kFields[] = {
    {"price", 'M', "12.50"}, {"qty", 'I', "3"},      {"name", 'C', "anderson"},
    {"city", 'C', "Paris"},  {"ratio", 'F', "0.75"}, {"pad", 'C', "  two   words  "},
};

// One expression in both dialects. The texts differ where the dialects do: ours counts string
// positions from 0, SQLite from 1, so SUBSTRING(city, 1, 3) pairs with substr(?4, 2, 3), which
// gives "ari" for "Paris".
struct Pair {
    const char* ours;
    const char* sqlite;
};

// The ?n numbers follow the order of kFields, so moving a field there means renumbering the SQLite
// texts. For INDEXOF the peer subtracts 1: instr finds "ri" in "Paris" at 3, which makes 2.
const Pair kExpressions[] = {
    {"price * qty", "?1 * ?2"},
    {"qty + 1", "?2 + 1"},
    {"(qty * 3 + 7) / 2", "(?2 * 3 + 7) / 2"},
    {"price > 10", "?1 > 10"},
    {"name = 'anderson'", "?3 = 'anderson'"},
    {"UPPER(name)", "upper(?3)"},
    {"name + ', ' + city", "?3 || ', ' || ?4"},
    {"LEFT(name, 3)", "substr(?3, 1, 3)"},
    {"LENGTH(city)", "length(?4)"},
    {"qty IN (1, 2, 3, 5, 8)", "?2 IN (1, 2, 3, 5, 8)"},
    {"(qty > 1 AND price < 100)", "(?2 > 1 AND ?1 < 100)"},
    {"name LIKE 'an%'", "?3 LIKE 'an%'"},
    {"ratio * 2.5 - 1", "?5 * 2.5 - 1"},
    {"SUBSTRING(city, 1, 3)", "substr(?4, 2, 3)"},
    {"IF((qty > 1), 'many', 'one')", "CASE WHEN ?2 > 1 THEN 'many' ELSE 'one' END"},
    {"REPLACE(name, 0, 1, 'A')", "'A' || substr(?3, 2)"},
    {"TRIM(pad)", "trim(?6)"},
    {"INDEXOF(city, 'ri')", "instr(?4, 'ri') - 1"},
    {"(qty = 1 OR qty = 2 OR qty = 3)", "(?2 = 1 OR ?2 = 2 OR ?2 = 3)"},
    {"LOWER(name) + UPPER(city)", "lower(?3) || upper(?4)"},
};
constexpr int kCount = static_cast<int>(sizeof kExpressions / sizeof kExpressions[0]);

// The row our expressions load their values from, converted once in the constructor so that no
// benchmark loop pays for the conversion from text.
class Row final : public qv::JoinedRow {
public:
    Row() {
        for (const Field& f : kFields) {
            std::string s;
            qv::storedValueFromText(f.type, f.value, s);
            // Pushed in the order of kFields, so the field location that prepare sets is also the
            // index here.
            stored_.push_back(std::move(s));
        }
    }
    // The table number is ignored because there is one row. The pointer stays valid as long as the
    // Row does, since stored_ doesn't change after construction.
    const unsigned char* getField(int32_t, int32_t field) override {
        return reinterpret_cast<const unsigned char*>(stored_[static_cast<size_t>(field)].data());
    }

private:
    std::vector<std::string> stored_;
};

std::vector<std::string> ourTexts() {
    std::vector<std::string> t;
    for (const Pair& p : kExpressions) t.push_back(std::string("SELECT ") + p.ours);
    return t;
}

// Moves the tokens out of the temporary result, which is destroyed when this returns.
qv::TokenList tokenList(const std::string& text) { return std::move(qv::XQTokenize::tokenizeSQL(text).tokens); }

// Parses the expression after SELECT, binds its references to the row's
// fields and sets its types up; nil when it does not parse.
qv::CalcColumn* prepare(qv::StatementArena& arena, qv::QVList* tokens) {
    qv::TokenListSource source(tokens);
    auto* column = arena.make<qv::CalcColumn>(arena);
    // Token 0 is SELECT, so parsing starts at 1.
    int32_t index = 1;
    if (!column->parseFormulaAt(index, source)) return nullptr;
    // Each reference is matched by exact, case-sensitive name, and the position in kFields becomes
    // its field location: qty gets field 1 and type 'I'. A name not in kFields is left unbound.
    if (qv::QVList* refs = column->getFillInList()) {
        for (uint32_t i = 0; i < refs->count(); ++i) {
            auto* ref = static_cast<qv::CalcVariable*>(refs->objectAt(i));
            for (int32_t f = 0; f < static_cast<int32_t>(std::size(kFields)); ++f) {
                if (std::strcmp(kFields[f].name, ref->fieldName()) == 0) {
                    ref->setTableLocation(0);
                    ref->setFieldLocation(f);
                    ref->setType(kFields[f].type);
                }
            }
        }
    }
    // Runs after the binding loop, so that the types given to the references are in place when the
    // tree's types are worked out.
    column->setupTypes();
    return column;
}

// Loads the row's values into the tree, then asks for the result in the tree's own natural type.
// DoNotOptimize keeps the compiler from dropping the unused result.
void evaluate(qv::CalcColumn* column, Row& row) {
    column->setValuesUsingTempRecord(row);
    benchmark::DoNotOptimize(column->forceToType(column->naturalType()).data());
}

void BM_ParseEvaluate(benchmark::State& state) {
    const std::vector<std::string> texts = ourTexts();
    Row row;
    qv::StatementArena arena;
    for (auto _ : state) {
        for (const std::string& text : texts) {
            qv::TokenList tokens = tokenList(text);
            qv::CalcColumn* column = prepare(arena, tokens.get());
            if (!column) {
                state.SkipWithError(("does not parse: " + text).c_str());
                return;
            }
            evaluate(column, row);
            // The column lives in the arena, so the reset has to follow evaluate; after it the
            // pointer is dead.
            arena.reset();
        }
    }
    // Items are expressions, so items per second compares directly between the four benchmarks:
    // 100,000 iterations count as 2,000,000 items.
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ParseEvaluate)->Iterations(100000);

void BM_Evaluate(benchmark::State& state) {
    Row row;
    // One arena for each expression, held by pointer so that an arena keeps its address while the
    // vector grows. Arenas and token lists stay alive until the loop below is done.
    std::vector<std::unique_ptr<qv::StatementArena>> arenas;
    std::vector<qv::CalcColumn*> columns;
    std::vector<qv::TokenList> lists;
    for (const std::string& text : ourTexts()) {
        arenas.push_back(std::make_unique<qv::StatementArena>());
        lists.push_back(tokenList(text));
        columns.push_back(prepare(*arenas.back(), lists.back().get()));
    }
    for (auto _ : state) {
        for (qv::CalcColumn* column : columns) evaluate(column, row);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_Evaluate)->Iterations(100000);

// Binds from ?1 up to the highest parameter number in the statement, used or not: for "?5 * 2.5 -
// 1" the count is 5, so fields 1 to 4 are bound as well.
void bindRow(sqlite3_stmt* stmt) {
    const int n = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= n; ++i) {
        const Field& f = kFields[i - 1];
        switch (f.type) {
        case 'I': sqlite3_bind_int(stmt, i, std::atoi(f.value)); break;
        case 'M': case 'F': sqlite3_bind_double(stmt, i, std::atof(f.value)); break;
        // SQLITE_STATIC lets SQLite use the text without copying it; the values are string
        // literals, which outlive every statement.
        default: sqlite3_bind_text(stmt, i, f.value, -1, SQLITE_STATIC); break;
        }
    }
}

std::vector<std::string> sqliteTexts() {
    std::vector<std::string> t;
    for (const Pair& p : kExpressions) t.push_back(std::string("SELECT ") + p.sqlite);
    return t;
}

void BM_SqlitePrepareStep(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    const std::vector<std::string> texts = sqliteTexts();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
            bindRow(stmt);
            // A SELECT without FROM answers exactly one row, so anything but SQLITE_ROW is an
            // error.
            if (sqlite3_step(stmt) != SQLITE_ROW) {
                state.SkipWithError(sqlite3_errmsg(db));
                return;
            }
            // Read before the finalize, which frees the value.
            benchmark::DoNotOptimize(sqlite3_column_value(stmt, 0));
            sqlite3_finalize(stmt);
        }
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SqlitePrepareStep)->Iterations(100000);

void BM_SqliteStep(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    std::vector<sqlite3_stmt*> stmts;
    for (const std::string& text : sqliteTexts()) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr);
        stmts.push_back(stmt);
    }
    for (auto _ : state) {
        for (sqlite3_stmt* stmt : stmts) {
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset comes first. On the first pass it has nothing to undo.
            sqlite3_reset(stmt);
            bindRow(stmt);
            sqlite3_step(stmt);
            benchmark::DoNotOptimize(sqlite3_column_value(stmt, 0));
        }
    }
    // The statements go before the connection, because sqlite3_close fails with SQLITE_BUSY while
    // one is still open.
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SqliteStep)->Iterations(100000);

} // namespace
