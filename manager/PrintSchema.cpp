// The schema report's rules (PrintSchema.h).
#include "manager/PrintSchema.h"

#include <algorithm>

namespace qv {

namespace {

// The order by table name keeps the rows of one table together, which objectValue() needs to show
// each table name once. The LIKE condition leaves out the catalogue's own tables.
constexpr const char* kSchemaQuery =
    "SELECT _SYS_TABLES.tablename, _SYS_TABLES.fieldname, _SYS_TABLES.type, _SYS_TABLES.length, "
    "_SYS_TABLES.description FROM _SYS_TABLES WHERE NOT _SYS_TABLES.tablename LIKE '_SYS*' ORDER BY "
    "_SYS_TABLES.tablename, _SYS_TABLES.fieldname";
constexpr const char* kTableKey = "_SYS_TABLES.tablename";
constexpr const char* kTypeKey = "_SYS_TABLES.type";

// The pointers own nothing: the constructor adds a report and the destructor removes it, so an
// entry lasts exactly as long as its report.
std::vector<PrintSchema*>& openReports() {
    static std::vector<PrintSchema*> reports;
    return reports;
}

std::string cell(const Dictionary& row, const std::string& key) {
    const std::string* v = row.text(key);
    return v ? *v : std::string();
}

} // namespace

const std::vector<std::string>& PrintSchema::columnKeys() {
    static const std::vector<std::string> keys = {kTableKey, "_SYS_TABLES.fieldname", kTypeKey,
                                                  "_SYS_TABLES.length", "_SYS_TABLES.description"};
    return keys;
}

PrintSchema* PrintSchema::openReport(const std::string& databaseName, const std::string& host) {
    for (PrintSchema* report : openReports()) {
        // A report without a connection never matches, so one still being set up is not found.
        if (report->database_ && databaseName == report->database_->databaseName() && report->host_ == host)
            return report;
    }
    return nullptr;
}

std::unique_ptr<PrintSchema> PrintSchema::newForDatabaseItem(DatabaseDescriptor& entry,
                                                             const ConnectionSource& databaseFrom,
                                                             const ViewMaker& makeView) {
    // Null here means the open report was refreshed, not that something failed.
    if (PrintSchema* open = openReport(entry.getDatabaseName(), entry.getHostName())) {
        open->orderFront();
        return nullptr;
    }
    auto report = std::make_unique<PrintSchema>(entry.getHostName());
    Ref<QuorvaleAdvancedConnection> connection = databaseFrom ? databaseFrom(entry) : nullptr;
    // Returning destroys the new report, whose destructor takes it off the open list again.
    if (!connection) return nullptr;
    report->setDatabase(std::move(connection));
    // The view is set before the title and the query, since both pass their result on to it. If
    // the query fails, the report is still returned, without rows.
    if (makeView) report->setView(makeView(*report));
    report->setDatabaseName(entry.getDatabaseName().c_str());
    report->orderFront();
    return report;
}

PrintSchema::PrintSchema(std::string host) : host_(std::move(host)) { openReports().push_back(this); }

PrintSchema::~PrintSchema() {
    auto& reports = openReports();
    reports.erase(std::remove(reports.begin(), reports.end(), this), reports.end());
    // The window goes before the rows it shows.
    view_.reset();
}

void PrintSchema::setDatabaseName(const char* name) {
    title_ = std::string(name ? name : "") + " - Schema Report";
    if (view_) view_->setTitle(title_);
}

bool PrintSchema::orderFront() {
    if (!database_) return false;
    database_->clearCommands();
    database_->makeCommand(kSchemaQuery);
    if (!database_->executeCommand()) return false;
    // Replaced only after the query succeeded, so a failed refresh keeps the earlier rows.
    schemaDictionary_ = database_->fetchResults();
    if (view_) view_->showRows();
    return true;
}

std::string PrintSchema::objectValue(const std::string& columnKey, size_t row) const {
    if (row >= schemaDictionary_.size()) return {};
    const Dictionary& values = schemaDictionary_[row];
    if (columnKey == kTypeKey) {
        const std::string* v = values.text(kTypeKey);
        return v ? quorvaleType(v->c_str()) : std::string();
    }
    if (columnKey == kTableKey) {
        const std::string table = cell(values, kTableKey);
        // Compares with the row above: three rows of "orders" and one of "parts" show "orders",
        // two empty cells, then "parts".
        if (row > 0 && cell(schemaDictionary_[row - 1], kTableKey) == table) return {};
        return table;
    }
    return cell(values, columnKey);
}

// Capitals matter: 'D' is date but 'd' is float. An unlisted code, the empty text included, gives
// "varchar"; only a null pointer gives the empty text.
std::string PrintSchema::quorvaleType(const char* code) {
    if (!code) return {};
    switch (code[0]) {
    case '!': return "datetime";
    case '$': return "money";
    case '@': return "object";
    case 'D': return "date";
    case 'Q': return "longlong";
    case 'T': return "time";
    case 'd':
    case 'f': return "float";
    case 'i': return "int";
    case 'l': return "long";
    default: return "varchar";
    }
}

} // namespace qv
