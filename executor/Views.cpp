// CREATE VIEW: the view parser reads the definition, the name is checked
// against views and tables, the view's SELECT runs once (in normal
// operation) and the definition joins the view list.
//
// Locks: the dispatcher holds the exclusive schema lock around the handler;
// the view list is read and changed under the view-list lock, the table list
// scanned under the table-list lock, never both at once.
#include "executor/Views.h"

#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/ServerObject.h"
#include "executor/SubQuery.h"
#include "executor/executor.h"
#include "sql/SubSelect.h"
#include "sql/TokenNumbers.h"
#include "sql/ViewParser.h"
#include "sql/XQToken.h"
#include "storage/Table.h"

#include <cstring>
#include <mutex>

namespace qv {

namespace {

bool tableNamed(const char* name) {
    ServerObject::lockTableList();
    bool found = false;
    QVList* tables = ServerObject::tableList();
    for (uint32_t i = 0; i < tables->count() && !found; ++i) {
        auto* t = static_cast<Table*>(tables->objectAt(i));
        found = t && std::strcmp(t->getTableName(), name) == 0;
    }
    ServerObject::unlockTableList();
    return found;
}

// Runs the view's SELECT in the place of the statement's own tokens, which
// are put back afterwards; the SELECT answers the client.
int32_t testRun(executor& ex, ClientConn* conn, const ViewParser& view) {
    QVList* own = ex.tokenList();
    QVList* test = view.testSelectForView();
    QVList kept;
    while (own->count()) kept.addObject(own->removeObjectAt(0));
    // The SELECT reads from the statement's keyword index.
    for (uint32_t i = 0; i < ex.keywordIndex(); ++i) own->addObject(XQToken::createToken(tok::VoidLog, "", 0));
    while (test->count()) own->addObject(test->removeObjectAt(0));
    test->release();
    const int32_t answer = ex.sysSelect(conn);
    FreeLock::lock();
    own->freeObjects();
    FreeLock::unlock();
    while (kept.count()) own->addObject(kept.removeObjectAt(0));
    return answer;
}

} // namespace

int32_t sysCreateView(executor& ex, ClientConn* conn) {
    ServerObject::tickOperation();
    if (conn && conn->interTransaction()) return ex.statementError("You can not create views while in a transaction.");
    if (!executor::schemaPermission(conn))
        return ex.statementError("create error: user %s does not have permission to create views.",
                                 conn ? conn->login() : "");
    Ref<ViewParser> view = make<ViewParser>();
    int32_t index = static_cast<int32_t>(ex.keywordIndex());
    if (!view->parseCreateView(index, ex)) return 0;

    ServerObject::lockViewList();
    const bool exists = ViewParser::findView(ServerObject::viewList(), view->viewName()) != nullptr;
    ServerObject::unlockViewList();
    if (exists) return ex.statementError("create view error: View '%s' already exists.", view->viewName());
    if (tableNamed(view->viewName())) return ex.statementError("create view error: name conflict with existing table.");
    // A view over itself would never finish expanding.
    ServerObject::lockViewList();
    const bool circular = ViewParser::refersToItself(ServerObject::viewList(), view->viewName(), view->tableList());
    ServerObject::unlockViewList();
    if (circular) return ex.statementError("create view error: View '%s' refers to itself.", view->viewName());

    if (ServerObject::isNormalOperation() && testRun(ex, conn, *view) != 1) {
        FreeLock::lock();
        view.reset();
        FreeLock::unlock();
        return 0;
    }
    ServerObject::lockViewList();
    ServerObject::viewList()->addObject(view.detach());
    ServerObject::unlockViewList();
    ServerObject::setDirtyViewList();
    return 1;
}

void expandViews(QVList* tokens) { ViewParser::replaceAllViews(tokens, ServerObject::viewList()); }

std::vector<std::string> viewFileLines() {
    ServerObject::lockViewList();
    std::vector<std::string> lines = ViewParser::viewFileLines(ServerObject::viewList());
    ServerObject::unlockViewList();
    return lines;
}

std::optional<std::string> viewFileStatement(std::string_view line) { return ViewParser::statementOfViewLine(line); }

namespace {
// Statements name views, and hold sub-queries, from the first statement on.
const char* nameOfView(QVObject* view) {
    auto* v = dynamic_cast<ViewParser*>(view);
    return v ? v->viewName() : nullptr;
}
const bool expanderInstalled = (executor::setViewExpander(expandViews), executor::setViewName(nameOfView),
                                SubSelect::setMaker(makeSubQuery), true);
} // namespace

} // namespace qv
