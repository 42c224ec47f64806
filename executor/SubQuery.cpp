// A sub-query: its SELECT's tokens, up to the ")" that closes it, are run
// by an executor of its own: an uncorrelated one once while the enclosing
// statement is parsed, a correlated one (table.field of a table it does not
// read) again for every new set of outer values, which stand in the tokens
// as literals. The first column of each result row is kept as a value of the
// column's type. The run is the SELECT statement itself, so the select right
// of every table it reads is checked against the statement's client and its
// errors are the SELECT's own.
//
// Locks: the enclosing statement holds the schema lock (the SELECT takes
// none of its own); the sub-query's search takes and gives back the read
// permission of its tables before the enclosing statement's search starts.
#include "executor/SubQuery.h"

#include "core/Locks.h"
#include "core/ServerObject.h"
#include "executor/executor.h"
#include "sql/CalcColumn.h"
#include "sql/StatementArena.h"
#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"
#include "sql/TokenSource.h"
#include "sql/Variable.h"
#include "sql/XQToken.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace qv {

namespace {

std::atomic<uint64_t> runs{0};

// Keeps the header and row chunks of the sub-query's SELECT.
class Collector final : public ResultChannel {
public:
    void sendHeader(const Dictionary& header) override { types = header.textOr("columnTypes"); }
    std::optional<Dictionary> sendChunk(const void* bytes, size_t length) override {
        rows.append(static_cast<const char*>(bytes), length);
        Dictionary reply;
        reply["action"] = "more";
        return reply;
    }
    std::string types;
    std::string rows;
};

using Tokens = std::vector<std::pair<int32_t, std::string>>;

// The names the sub-query's own FROM list gives: a table's alias where it
// has one (the table's own name is then hidden), else its name.
std::vector<std::string> ownNames(const Tokens& tokens) {
    std::vector<std::string> names;
    int depth = 0;
    bool inFrom = false;
    size_t inItem = 0;  // labels of the current FROM item so far
    for (const auto& [n, text] : tokens) {
        if (n == tok::LeftParen) ++depth;
        if (n == tok::RightParen) --depth;
        if (depth != 0) continue;
        if (n == tok::From) {
            inFrom = true;
            inItem = 0;
        } else if (n == tok::Where || n == tok::GroupBy || n == tok::OrderBy || n == tok::Having) {
            inFrom = false;
        } else if (inFrom && n == tok::Comma) {
            inItem = 0;
        } else if (inFrom && n == tok::Label) {
            if (inItem++ == 1) names.back() = text;
            else names.push_back(text);
        }
    }
    return names;
}

// The value of an outer column as a literal token of the sub-query.
std::pair<int32_t, std::string> literalOf(CalcVariable& ref) {
    if (ref.isNull()) return {tok::String, "\n"};
    const char type = ref.naturalType();
    switch (type) {
    case 'I':
    case 'L': return {tok::Integer, std::to_string(ref.forceToType('I').int32())};
    case 'Q': return {tok::Integer, std::to_string(ref.forceToType('Q').int64())};
    case 'F':
    case '!':
    case 'M': {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", ref.forceToType('F').real());
        std::string t = text;
        if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
        return {tok::Float, t};
    }
    default: return {tok::String, ref.forceToType('C').text()};
    }
}

class RunSubSelect final : public SubSelect {
public:
    explicit RunSubSelect(CalcColumn& owner) : owner_(owner) {}

    bool parseSelect(int32_t& index, ClientConn* conn, TokenSource& source) override {
        std::string text;
        int depth = 0;
        for (;;) {
            const int32_t n = source.nextToken(index, text);
            if (n == 0) {
                report(source, "Matching right paren not found.");
                return false;
            }
            if (n == tok::LeftParen) ++depth;
            if (n == tok::RightParen && depth-- == 0) break;
            // The SELECT keyword comes first and is kept.
            tokens_.emplace_back(n, text);
        }
        int level = 0;
        for (const auto& [n, t] : tokens_) {
            if (n == tok::LeftParen) ++level;
            if (n == tok::RightParen) --level;
            if (level == 0 && n == tok::Having) {
                report(source, "HAVING is not supported in a sub-query.");
                return false;
            }
        }
        // table.field of a table the sub-query does not read is the outer
        // row's: it hangs on the enclosing expression, which loads it with
        // every outer row, and makes the sub-query run per row.
        const std::vector<std::string> own = ownNames(tokens_);
        for (size_t i = 0; i + 2 < tokens_.size(); ++i) {
            if (tokens_[i].first != tok::Label || tokens_[i + 1].first != tok::Period ||
                tokens_[i + 2].first != tok::Label)
                continue;
            if (i > 0 && tokens_[i - 1].first == tok::Period) continue;
            bool inner = false;
            for (const std::string& name : own) inner = inner || name == tokens_[i].second;
            if (inner) continue;
            auto* ref = owner_.zone().make<CalcVariable>();
            ref->setTable(tokens_[i].second.c_str());
            ref->setField(tokens_[i + 2].second.c_str());
            owner_.addFillIn(ref);
            outer_.push_back({i, ref});
            i += 2;
        }
        conn_ = conn;
        source_ = &source;
        if (outer_.empty()) {
            if (!run(tokens_)) return false;
        } else {
            // One run with NULL for the outer values checks the SELECT and
            // gives the column's type before the enclosing expression sets
            // up its types.
            if (!run(withOuterValues(true))) return false;
            values_.clear();
        }
        parsed_ = true;
        return true;
    }

    CalcNode* evaluate() override {
        if (outer_.empty()) return this;
        std::string key;
        Tokens tokens = withOuterValues(false, &key);
        // The same outer values give the same answer.
        if (answered_ && key == lastKey_) return this;
        lastKey_ = key;
        answered_ = true;
        values_.clear();
        run(tokens);
        return this;
    }
    CalcNode* objectAt(uint32_t index) override {
        if (index == 0) evaluate();
        return index < values_.size() ? values_[index] : nullptr;
    }
    bool isNull() override {
        evaluate();
        return values_.empty() || values_[0]->isNull();
    }
    ValueRef forceToType(char type) override {
        evaluate();
        if (!values_.empty()) return values_[0]->forceToType(type);
        // No row: the zero of the type asked.
        zero_.setType(type);
        return zero_.forceToType(type);
    }
    bool performSearchNoResult() override {
        evaluate();
        return !values_.empty();
    }
    // The values live in the statement's arena; a correlated run replaces
    // the list, an uncorrelated answer is kept for the whole statement.
    void freeObjects() override {}

private:
    // The sub-query's tokens with every outer reference replaced by its
    // current value as a literal (or NULL); key collects the values.
    Tokens withOuterValues(bool nulls, std::string* key = nullptr) {
        Tokens out;
        size_t next = 0;
        for (size_t i = 0; i < tokens_.size(); ++i) {
            if (next < outer_.size() && outer_[next].first == i) {
                auto literal = nulls ? std::pair<int32_t, std::string>{tok::String, "\n"} : literalOf(*outer_[next].second);
                if (key) {
                    *key += literal.second;
                    *key += '\0';
                }
                out.push_back(std::move(literal));
                i += 2;
                ++next;
                continue;
            }
            out.push_back(tokens_[i]);
        }
        return out;
    }

    void report(TokenSource& source, const std::string& text) {
        ServerObject::messageNotify(text.c_str(), "SQL ERROR", source.clientConnection());
    }

    bool run(const Tokens& tokens) {
        runs.fetch_add(1, std::memory_order_relaxed);
        Ref<executor> inner = make<executor>();
        inner->init();
        Collector collector;
        inner->setResultChannel(&collector);
        if (!inner->tokenize("SELECT")) return false;
        QVList* list = inner->tokenList();
        FreeLock::lock();
        list->freeObjects();
        FreeLock::unlock();
        for (const auto& [number, text] : tokens) {
            XQToken probe(number, "", 0);
            list->addObject(XQToken::createToken(number, text == probe.tokenString() ? "" : text, 0));
        }
        if (inner->sysSelect(conn_) != 1) {
            std::string e = inner->lastStatementError();
            report(*source_, e.empty() ? std::string("sub-query error: SELECT failed.") : e);
            return false;
        }
        int32_t length = 0;
        if (const char* rest = inner->getBuffer(&length)) collector.rows.append(rest, static_cast<size_t>(length));
        const size_t columns = collector.types.size();
        if (columns == 0) return true;
        naturalType_ = collector.types[0];
        StatementArena& zone = owner_.zone();
        size_t cell = 0;
        for (size_t at = 0; at < collector.rows.size(); ++cell) {
            size_t end = collector.rows.find('\0', at);
            if (end == std::string::npos) end = collector.rows.size();
            if (cell % columns == 0) {
                Variable* v = zone.make<Variable>();
                v->setType(naturalType_);
                const std::string value = collector.rows.substr(at, end - at);
                if (value == "\xB6")
                    v->setNULL();
                else
                    v->setCStringValue(value.c_str());
                values_.push_back(v);
            }
            at = end + 1;
        }
        return true;
    }

    CalcColumn& owner_;
    Tokens tokens_;
    std::vector<std::pair<size_t, CalcVariable*>> outer_;
    ClientConn* conn_ = nullptr;
    TokenSource* source_ = nullptr;
    bool answered_ = false;
    std::string lastKey_;
    std::vector<Variable*> values_;
    Variable zero_;
};

} // namespace

SubSelect* makeSubQuery(int32_t& index, ClientConn* conn, TokenSource& source, CalcColumn& calcCol) {
    auto* sub = calcCol.zone().make<RunSubSelect>(calcCol);
    // index stands at the SELECT; the parse reads up to the closing ")".
    int32_t i = index;
    if (sub->parseSelect(i, conn, source)) index = i;
    return sub;
}

uint64_t subQueryRuns() { return runs.load(std::memory_order_relaxed); }

} // namespace qv
