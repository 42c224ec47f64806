// A sub-query: its SELECT's tokens, up to the ")" that closes it, are run
// once by an executor of its own while the enclosing statement is parsed,
// and the first column of each result row is kept as a value of the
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

class RunSubSelect final : public SubSelect {
public:
    explicit RunSubSelect(CalcColumn& owner) : owner_(owner) {}

    bool parseSelect(int32_t& index, ClientConn* conn, TokenSource& source) override {
        std::vector<std::pair<int32_t, std::string>> tokens;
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
            tokens.emplace_back(n, text);
        }
        if (!run(tokens, conn, source)) return false;
        parsed_ = true;
        return true;
    }

    CalcNode* evaluate() override { return this; }
    CalcNode* objectAt(uint32_t index) override { return index < values_.size() ? values_[index] : nullptr; }
    bool isNull() override { return values_.empty() || values_[0]->isNull(); }
    ValueRef forceToType(char type) override {
        if (!values_.empty()) return values_[0]->forceToType(type);
        // No row: the zero of the type asked.
        zero_.setType(type);
        return zero_.forceToType(type);
    }
    bool performSearchNoResult() override { return !values_.empty(); }
    // The answer is kept for the whole statement (it is not run again); the
    // values go with the statement's arena.
    void freeObjects() override {}

private:
    void report(TokenSource& source, const std::string& text) {
        ServerObject::messageNotify(text.c_str(), "SQL ERROR", source.clientConnection());
    }

    bool run(const std::vector<std::pair<int32_t, std::string>>& tokens, ClientConn* conn, TokenSource& source) {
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
        if (inner->sysSelect(conn) != 1) {
            std::string e = inner->lastStatementError();
            report(source, e.empty() ? std::string("sub-query error: SELECT failed.") : e);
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
