// The files that make a database durable besides the table files: the
// inventory and the operation file (a start is clean when they carry the
// same operation number), the views file, the permissions file, the index
// log, and the master dump that, with the command log, rebuilds every table
// after a crash. Formats: docs/formats/inventory.md, operation-file.md,
// views-file.md, permissions-file.md, master-dump.md.
//
// Every operation runs on the main thread: at start-up before requests are
// served, or from the housekeeping loop under controlLock while no statement
// runs. Files are written to a temporary name, synced and renamed, so a crash
// leaves the old file or the new one, never a torn one.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qv {
class Table;
}

namespace qv::server {

// The paths of one database in an installation.
struct DatabasePaths {
    std::string root;      // the installation directory
    std::string database;  // the database name
    std::string directory() const { return root + "/Databases/" + database + ".db"; }
    std::string dump() const { return directory() + "/database.dbf"; }
    std::string commandLog() const { return directory() + "/database.dbs"; }
    std::string permissions() const { return directory() + "/database.perm"; }
    std::string procedures() const { return directory() + "/database.proc"; }
    std::string indexStub() const { return directory() + "/database.idx"; }
    std::string views() const { return directory() + "/database.views"; }
    std::string indexDirectory() const { return directory() + "/index"; }
    std::string indexLog() const { return indexDirectory() + "/indexlog"; }
    std::string operation() const { return directory() + "/operation"; }
    std::string workDirectory() const { return root + "/work/" + database; }
    std::string inventory() const { return workDirectory() + "/inventory"; }
    std::string startMarker() const { return root + "/" + database + ".start"; }
    // The five files that have safety copies, in the order they are copied.
    std::vector<std::string> safetyCopied() const {
        return {permissions(), procedures(), views(), dump(), commandLog()};
    }
    static std::string safetyCopy(const std::string& path) { return path + ".lck"; }
};

// A file written whole or not at all: open() makes "<path>.tmp" (owner
// only), commit() flushes, syncs and renames it over path.
class AtomicFile {
public:
    explicit AtomicFile(std::string path) : path_(std::move(path)) {}
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    bool open();
    FILE* stream() const noexcept { return stream_; }
    // false (the old file kept) when anything written failed.
    bool commit();

private:
    std::string path_;
    FILE* stream_ = nullptr;
};

class DatabaseFiles {
public:
    static void setPaths(DatabasePaths paths);
    static const DatabasePaths& paths();

    // --- Inventory (DatabaseFiles.cpp)
    // true when every table was loaded from the inventory, false when the
    // database must be recovered (the reason is in the message log).
    static bool loadFromInventory();
    // Ticks the operation counter, saves every table's changed pages and the
    // changed indexes, writes the inventory, the views (when changed), the
    // permissions and the per-database settings. false when a table's pages
    // or the inventory could not be written: the inventory then still names
    // the last good save, so the next start recovers.
    static bool saveChanges();

    // --- Views: one definition statement a line, then "@end".
    // Tests may install the view list's definitions (raw statements, in
    // order); without one the view list's own lines are written.
    using ViewDefinitions = std::function<std::vector<std::string>()>;
    static void setViewDefinitions(ViewDefinitions definitions);
    static bool saveViews();
    // Runs each CREATE VIEW definition of the views file (its safety copy
    // when fromWorkingFile is false) on a pool executor, skipping any other
    // line; nothing when missing.
    static void loadViews(bool fromWorkingFile);

    // --- Permissions: ".table" lines, then "ssssname" rights lines.
    static bool savePermisions();
    static void loadPermissions(bool fromWorkingFile);

    // --- Field indexes
    // Replays the index log into the loaded indexes; false (message log)
    // when a line cannot be applied or the log ends in a torn line.
    static bool applyIndexLog();
    static void rebuildIndexes();
    static void storeIndexesIfModified();
    static void storeIndexes();
    static bool fileExists(const char* path);

    // --- Master dump (MasterDump.cpp)
    // Writes the dump of every table, then the indexes, permissions and
    // views; withCopies first copies the five files to their safety copies
    // and removes those copies at the end. false, the old dump kept, when a
    // row or value could not be written. takeIntents false: the caller
    // holds every table's write intent. beforeRemovingCopies (the
    // checkpoint's emptying of the command log) runs once the new dump is in
    // place and before the copies go, so a crash between never replays a
    // statement twice; when it fails the copies stay.
    static bool saveDBSNormal(bool withCopies, bool takeIntents = true,
                              const std::function<bool()>& beforeRemovingCopies = {});
    // Loads the dump (its safety copy when fromWorkingFile is false), then
    // the permissions. false when the dump is damaged (the reason in
    // *why): the server must not start on it. A missing dump loads nothing
    // and is no error.
    static bool loadDBSNormal(bool fromWorkingFile, std::string* why = nullptr);
    // What the loaded dump's form asked for.
    static bool refreshSecurity();
    static bool refreshBackupProcedure();
    static bool remakeCatalogueTables();

    // The table of the table list with this name, or nullptr.
    static Table* tableNamed(const char* name);
};

} // namespace qv::server
