// The schema report without its window: every column of every user table of
// one database, one row per column (table, column, type name, length,
// description), read from the catalogue table _SYS_TABLES.
//
// At most one report is open per database name and host: asking again for
// an open one brings it to the front and reads its rows again. The list of
// open reports is process-wide and used on the main thread only.
#pragma once

#include "client/Quorvale.h"
#include "core/Dictionary.h"
#include "manager/DatabaseDescriptor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv {

// What the report's window does for it.
class SchemaReportView {
public:
    virtual ~SchemaReportView() = default;
    virtual void setTitle(const std::string& title) = 0;
    // The rows changed: reload the table, bring the window to the front.
    virtual void showRows() = 0;
};

class PrintSchema {
public:
    // A connected connection for the entry, nothing when none could be made.
    using ConnectionSource = std::function<Ref<QuorvaleAdvancedConnection>(DatabaseDescriptor&)>;
    // Makes the report's window (the report owns it).
    using ViewMaker = std::function<std::unique_ptr<SchemaReportView>(PrintSchema&)>;

    // The new report, or null when the report of that database and host was
    // brought to the front or no connection could be made.
    static std::unique_ptr<PrintSchema> newForDatabaseItem(DatabaseDescriptor& entry,
                                                           const ConnectionSource& databaseFrom,
                                                           const ViewMaker& makeView);
    // The open report of that database on that host, or null.
    static PrintSchema* openReport(const std::string& databaseName, const std::string& host);

    explicit PrintSchema(std::string host);
    ~PrintSchema();
    PrintSchema(const PrintSchema&) = delete;
    PrintSchema& operator=(const PrintSchema&) = delete;

    void setDatabase(Ref<QuorvaleAdvancedConnection> connection) { database_ = std::move(connection); }
    QuorvaleAdvancedConnection* database() const { return database_.get(); }
    void setView(std::unique_ptr<SchemaReportView> view) { view_ = std::move(view); }
    SchemaReportView* view() const { return view_.get(); }
    // Titles the window "%s - Schema Report".
    void setDatabaseName(const char* name);
    const std::string& title() const { return title_; }
    const std::string& host() const { return host_; }
    // Reads the rows and shows the window; false (and the window as it
    // was) when the query failed.
    bool orderFront();

    // The table's columns, by result key, in their order.
    static const std::vector<std::string>& columnKeys();
    size_t numberOfRows() const { return schemaDictionary_.size(); }
    // The cell of a row: the type name for the type column, the table name
    // on the first row of its table only.
    std::string objectValue(const std::string& columnKey, size_t row) const;
    // The type name of a catalogue type code (its first character); the
    // empty text for none.
    static std::string quorvaleType(const char* code);

private:
    Ref<QuorvaleAdvancedConnection> database_;
    std::string host_;
    std::string title_;
    std::unique_ptr<SchemaReportView> view_;
    std::vector<Dictionary> schemaDictionary_;
};

} // namespace qv
