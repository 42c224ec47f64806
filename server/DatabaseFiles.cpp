// The inventory, the views and permissions files and the index log.
#include "server/DatabaseFiles.h"

#include "core/Scrambler.h"
#include "executor/Views.h"

#include "core/ClientConn.h"
#include "core/Paths.h"
#include "core/QVList.h"
#include "core/QVStorage.h"
#include "core/ServerObject.h"
#include "core/XQDefaults.h"
#include "executor/Views.h"
#include "executor/executor.h"
#include "server/ServerObject.h"
#include "server/TableListSnapshot.h"
#include "storage/FieldDescriptor.h"
#include "storage/IndexControl.h"
#include "storage/StaticTable.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace qv::server {

namespace {

// Built on first use, so a caller does not depend on the order in which static objects are set up.
DatabasePaths& currentPaths() {
    static DatabasePaths p;
    return p;
}

DatabaseFiles::ViewDefinitions& viewDefinitions() {
    static DatabaseFiles::ViewDefinitions d;
    return d;
}

// Returns false so that a caller can log the reason and give up in one statement.
bool fail(const char* text) {
    qv::ServerObject::logMessage(text);
    return false;
}

std::vector<staticTable*> tables() { return storedTables(); }

// Undoes the retain that loadFromInventory makes for each table it adds, so the list is empty
// again when recovery begins.
void freeTableList() {
    qv::ServerObject::lockTableList();
    QVList* list = qv::ServerObject::tableList();
    while (list->count() > 0) {
        QVObject* t = list->removeLastObject();
        if (t) t->release();
    }
    qv::ServerObject::unlockTableList();
}

// Runs one of the server's own statements on a pool executor under an
// internal connection; false when no executor was free or it failed.
bool runOwnStatement(const char* sql) {
    executor* ex = nullptr;
    {
        // The pick and the locking of the executor must be one step under controlLock.
        // getFreeExecutor does not wait: with none free it gives nullptr and the statement is not
        // run.
        std::lock_guard guard(qv::ServerObject::controlLock());
        ex = ServerObject::getFreeExecutor();
    }
    if (!ex) return false;
    Ref<ClientConn> conn = ServerObject::internalConnection();
    bool ok = ex->localExecute(sql, conn.get()) != nullptr;
    // The outcome is kept in ok first, so the executor goes back to the pool whether or not the
    // statement worked.
    ServerObject::freeExecutor(ex);
    return ok;
}

} // namespace

// A stream still open here means commit() was not reached, so the half-written temporary goes and
// the old file stays. commit() clears stream_ on success and failure alike, which leaves nothing
// to do here.
AtomicFile::~AtomicFile() {
    if (stream_) {
        std::fclose(stream_);
        ::unlink((path_ + ".tmp").c_str());
    }
}

bool AtomicFile::open() {
    // O_TRUNC empties a temporary left by an interrupted save, so old bytes cannot follow the new
    // ones.
    int fd = ::open((path_ + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    stream_ = ::fdopen(fd, "w");
    if (!stream_) {
        ::close(fd);
        return false;
    }
    return true;
}

bool AtomicFile::commit() {
    if (!stream_) return false;
    // ferror reports earlier failed writes, which is why callers need not check each fprintf. The
    // fsync has to come before the rename: otherwise a crash could leave the final name on
    // contents that never reached the disk.
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_) && ::fsync(::fileno(stream_)) == 0;
    // fclose stands on the left of && so that the stream is closed even when ok is already false.
    ok = std::fclose(stream_) == 0 && ok;
    // Keeps the destructor from closing the stream a second time and makes a second commit()
    // return false.
    stream_ = nullptr;
    const std::string tmp = path_ + ".tmp";
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself must reach the disk before the file counts as saved.
    const std::string dir = std::filesystem::path(path_).parent_path().string();
    // A bare file name has no parent part, so the current directory is synced. By now the new file
    // is in place, and a directory that cannot be opened does not turn the result to false.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Must run before a load or save: until then root and database are empty, and inventory() would
// give "/work//inventory".
void DatabaseFiles::setPaths(DatabasePaths paths) {
    currentPaths() = std::move(paths);
    qv::ServerObject::setOperationFilePath(currentPaths().operation().c_str());
}
const DatabasePaths& DatabaseFiles::paths() { return currentPaths(); }

// Compares the exact name, case included, and takes the first match. The name must not be null, as
// strcmp reads it.
Table* DatabaseFiles::tableNamed(const char* name) {
    for (staticTable* t : tables()) {
        if (std::strcmp(t->getTableName(), name) == 0) return t;
    }
    return nullptr;
}

// Asks for read and write permission together, so a file that is there but read-only counts as
// missing.
bool DatabaseFiles::fileExists(const char* path) { return ::access(path, R_OK | W_OK) == 0; }

// --- Inventory ------------------------------------------------------------

bool DatabaseFiles::loadFromInventory() {
    const DatabasePaths& p = paths();
    long recorded = 0;
    {
        std::unique_lock<std::mutex> lock(qv::ServerObject::operationTickLock());
        FILE* f = std::fopen(p.operation().c_str(), "r");
        if (!f) {
            lock.unlock();
            qv::ServerObject::initTickOperation();
            return fail("loadFromInventory - operation file does not exist");
        }
        // A file without a number gives -1: the counter is then left alone, and an inventory that
        // names an operation number of 0 or more fails the comparison further down.
        if (std::fscanf(f, "%ld", &recorded) != 1) recorded = -1;
        std::fclose(f);
    }
    // The counter goes on from the recorded number, so numbers never repeat
    // between runs of the server.
    if (recorded >= 0) qv::ServerObject::setOperationNumber(static_cast<int32_t>(recorded));
    qv::ServerObject::initTickOperation();

    FILE* inv = std::fopen(p.inventory().c_str(), "r");
    if (!inv) return fail("loadFromInventory - inventory file does not exist");
    char word[256] = "";
    // The width 255 leaves room in word for the closing zero. The first word must be exactly ".1",
    // the one saveChanges writes.
    if (std::fscanf(inv, "%255s", word) != 1 || std::strcmp(word, ".1") != 0) {
        std::fclose(inv);
        return fail("loadFromInventory - release version difference");
    }
    int32_t fileCount = 0;
    if (std::fscanf(inv, "%" SCNd32, &fileCount) != 1 || fileCount == 0) {
        std::fclose(inv);
        return fail("loadFromInventory - lastTableNumber == 0");
    }
    staticTable::setFileCount(fileCount);
    long lastRecorded = -2;
    // With 42 in the operation file and 41 in the inventory, the counter moved on without an
    // inventory being committed for it. The table files may then be newer than the inventory says,
    // so the load is refused.
    if (std::fscanf(inv, "%ld", &lastRecorded) != 1 || lastRecorded != recorded) {
        std::fclose(inv);
        return fail("loadFromInventory - lastRecorded != lastOperationNumber");
    }
    // Stays off while the tables are read and the index log is replayed; rebuildIndexes or the end
    // of this load turns it on again.
    IndexControl::forceRebuild(false);
    bool ended = false;
    // Each table starts after a line "."; the table reads its own lines.
    while (std::fscanf(inv, "%255s", word) == 1) {
        int c;
        // Drops the rest of the marker line, so the table starts reading at the beginning of its
        // own first line.
        while ((c = std::fgetc(inv)) != EOF && c != '\n') {
        }
        // A word without a leading dot ends the list, and only "end" proves the inventory
        // complete. At another word, at the end of the file or at a table that cannot be read,
        // ended stays false.
        if (word[0] != '.') {
            ended = std::strcmp(word, "end") == 0;
            break;
        }
        Ref<staticTable> t = staticTable::createFromInventory(inv);
        if (!t) break;
        qv::ServerObject::lockTableList();
        qv::ServerObject::tableList()->addObject(t.get());
        t->retain();  // the list's reference
        qv::ServerObject::unlockTableList();
    }
    std::fclose(inv);
    if (!ended) {
        // The tables read so far are dropped, so the caller does not go on to recover on top of a
        // partly filled list.
        freeTableList();
        return fail("loadFromInventory - end not found");
    }
    // Normal operation is off for the steps below and on again after them. They need the full
    // table list: permissions and index log lines find their tables by name.
    qv::ServerObject::setNormalOperation(false);
    loadPermissions(true);
    // A failed replay does not fail the load. Some lines may already have been applied, so all the
    // indexes are made anew from the rows.
    if (!applyIndexLog()) {
        qv::ServerObject::logMessage("loadFromInventory - rebuilding indexes");
        rebuildIndexes();
    }
    loadViews(true);
    IndexControl::forceRebuild(true);
    qv::ServerObject::setNormalOperation(true);
    // Stores the indexes that the replay or the rebuild changed, now that the load is complete.
    storeIndexesIfModified();
    return true;
}

bool DatabaseFiles::saveChanges() {
    const DatabasePaths& p = paths();
    // Ticks before anything is written. Until the inventory with the new number is committed it
    // differs from the counter, which is how a start after a crash in between knows to recover.
    qv::ServerObject::tickOperation();
    bool pagesSaved = true;
    for (staticTable* t : tables()) {
        // One failed table does not stop the loop: the others still get their pages saved, and the
        // failure is acted on below.
        if (t->getElementList() && !t->getElementList()->saveChanges()) pagesSaved = false;
    }
    if (qv::ServerObject::indexesAreDirty()) storeIndexesIfModified();
    // An inventory that names pages which did not reach their files would
    // make the next start trust them: keep the last good one instead.
    if (!pagesSaved) return fail("saveChanges - table pages could not be saved");
    AtomicFile inv(p.inventory());
    if (!inv.open()) return false;
    FILE* f = inv.stream();
    // The three lines stand in the order loadFromInventory reads them: release, file count,
    // operation number.
    std::fprintf(f, ".1\n%" PRId32 "\n%ld\n", staticTable::fileCount(),
                 static_cast<long>(qv::ServerObject::operationNumber()));
    bool ok = true;
    for (staticTable* t : tables()) {
        std::fputs(".\n", f);
        if (!t->saveInventoryToFile(f)) ok = false;
    }
    // saveViews is called on the left of &&, so the views are written even when a table's entry
    // has already failed.
    if (qv::ServerObject::takeDirtyViewList()) ok = saveViews() && ok;
    // Rights change without a dump, so they are written with every save.
    ok = savePermisions() && ok;
    if (XQDefaults* defaults = qv::ServerObject::defaultObject(); defaults && defaults->isDirty()) {
        defaults->writeDefaults();
    }
    std::fputs("end\n", f);
    // Returning without commit() lets the destructor of inv remove the temporary; the last good
    // inventory stays, with its older number.
    if (!ok) return fail("saveChanges - inventory not written");
    return inv.commit();
}

// --- Views ----------------------------------------------------------------

void DatabaseFiles::setViewDefinitions(ViewDefinitions definitions) { viewDefinitions() = std::move(definitions); }

bool DatabaseFiles::saveViews() {
    const std::string path = paths().views();
    AtomicFile out(path);
    if (!out.open()) {
        const std::string text = "Quorvale error: database directory '" + path + "' not valid.";
        qv::ServerObject::messageNotify(text.c_str());
        return false;
    }
    // One escaped definition a line (docs/formats/views-file.md), so a line
    // break inside a literal comes back whole.
    std::vector<std::string> lines;
    // Installed definitions are raw statements and are escaped here, while viewFileLines gives
    // lines that are written as they are.
    if (viewDefinitions()) {
        qv::ServerObject::lockViewList();
        for (const std::string& d : viewDefinitions()()) lines.push_back(qv::scrambler::escapeLine(d));
        qv::ServerObject::unlockViewList();
    } else {
        lines = qv::viewFileLines();
    }
    for (const std::string& line : lines) std::fprintf(out.stream(), "%s\n", line.c_str());
    // loadViews stops at this line.
    std::fputs("@end\n", out.stream());
    return out.commit();
}

void DatabaseFiles::loadViews(bool fromWorkingFile) {
    std::string path = paths().views();
    // The copy's name is the path with ".lck" added, as in "database.views.lck".
    if (!fromWorkingFile) path = DatabasePaths::safetyCopy(path);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    std::string line;
    while (readLine(f, line)) {
        if (line == "@end") break;
        // Only CREATE VIEW statements run: no text kept in the file can run
        // as another statement at start-up.
        if (std::optional<std::string> statement = qv::viewFileStatement(line)) runOwnStatement(statement->c_str());
    }
    std::fclose(f);
}

// --- Permissions ----------------------------------------------------------

bool DatabaseFiles::savePermisions() {
    const std::string path = paths().permissions();
    AtomicFile out(path);
    if (!out.open()) {
        const std::string text = "Quorvale ERROR: database directory '" + path + "' not valid";
        qv::ServerObject::messageNotify(text.c_str());
        return false;
    }
    for (staticTable* t : tables()) {
        Ref<QVStorage> rights = t->permissionStorage();
        // A table without rights gets no heading, so loadPermissions does not touch that table.
        if (!rights || rights->count() == 0) continue;
        std::fprintf(out.stream(), ".%s\n", t->getTableName());
        for (uint32_t i = 0; i < rights->count(); ++i) {
            const char* entry = static_cast<const char*>(rights->elementAt(i));
            // The precision stops the print at the entry's fixed size, so an entry that fills it
            // needs no closing zero.
            std::fprintf(out.stream(), "%.*s\n", static_cast<int>(Table::kRightsEntrySize), entry);
        }
    }
    return out.commit();
}

void DatabaseFiles::loadPermissions(bool fromWorkingFile) {
    std::string path = paths().permissions();
    if (!fromWorkingFile) path = DatabasePaths::safetyCopy(path);
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    Table* selected = nullptr;
    std::string line;
    while (readLine(f, line)) {
        if (!line.empty() && line[0] == '.') {
            // For an unknown table selected becomes nullptr, and the rights lines under that
            // heading are skipped instead of going to the table before it.
            selected = tableNamed(line.c_str() + 1);
            // Rights the table already holds are cleared, so those in the file replace them and
            // are not added to them.
            if (selected) selected->clearPermissions();
            continue;
        }
        // More than four characters are needed: four flags and at least one of the name. This also
        // keeps the reads of line[0] to line[3] in range.
        if (!selected || line.size() <= 4) continue;
        // The line "1010guest" gives the name "guest" the first and third right but not the second
        // and fourth.
        selected->newPermission(line.c_str() + 4, line[0] == '1', line[1] == '1', line[2] == '1', line[3] == '1');
    }
    std::fclose(f);
}

// --- Field indexes ----------------------------------------------------------

bool DatabaseFiles::applyIndexLog() {
    // Mode "r+" opens an existing file and does not create one. Without a log the method returns
    // false, and loadFromInventory rebuilds the indexes.
    FILE* f = std::fopen(paths().indexLog().c_str(), "r+");
    if (!f) return fail("applyIndexLog - could not open index log");
    std::string line;
    bool torn = false;
    while (IndexControl::readLogLine(f, line, &torn)) {
        // A line is field, table and change. In "price:orders:..." c1 is 5 and c2 is 12, so the
        // table is the 6 characters from position 6 and the change starts at 13. The change may
        // hold colons itself, as only the first two are looked for.
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) {
            std::fclose(f);
            return fail("applyIndexLog - (1) ':' missing");
        }
        size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos) {
            std::fclose(f);
            return fail("applyIndexLog - (2) ':' missing");
        }
        const std::string field = line.substr(0, c1);
        const std::string table = line.substr(c1 + 1, c2 - c1 - 1);
        Table* t = tableNamed(table.c_str());
        FieldDescriptor* column = t ? t->getFieldObjectNamed(field.c_str()) : nullptr;
        // An unknown table and an unknown column both end here, and the replay stops.
        if (!column) {
            std::fclose(f);
            return fail("applyIndexLog - (4) Could not find index");
        }
        FieldIndex* index = column->fieldIndex();
        // A column that has no index now has nothing to update, so its line is passed over and is
        // no error.
        if (!index) continue;
        std::string change = line.substr(c2 + 1);
        // Changes from earlier lines stay in the indexes when this fails, so after a false result
        // the caller must rebuild them.
        if (!index->loadCommandFromLog(change.data())) {
            std::fclose(f);
            return fail("applyIndexLog - (3) Failed to load index");
        }
    }
    std::fclose(f);
    // A cut last line is a change half written: the indexes are built from
    // the rows instead.
    if (torn) return fail("applyIndexLog - torn line at the end of the index log");
    return true;
}

namespace {

// Visits the columns that have an index and passes over the rest.
void forEachIndex(const std::function<void(FieldIndex&)>& visit) {
    for (staticTable* t : tables()) {
        for (int32_t n = 0; n < t->numFields(); ++n) {
            FieldDescriptor* column = t->getFieldObject(n);
            if (column && column->fieldIndex()) visit(*column->fieldIndex());
        }
    }
}

// Call it only after the indexes are stored: it marks them clean and starts the log again, and the
// log is what carries changes not yet in the index files.
void restartIndexLog() {
    qv::ServerObject::setIndexesDirty(false);
    IndexControl::setIndexesSavedSinceModify(true);
    // A log that was not opened yet is left alone.
    if (IndexControl::isLogInitialized()) {
        IndexControl::closeLog();
        IndexControl::initLogFile(DatabaseFiles::paths().indexLog().c_str());
    }
}

void removeIndexFiles(bool onlyIndexFiles) {
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty walk instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(DatabaseFiles::paths().indexDirectory(), ec)) {
        if (!entry.is_regular_file(ec)) continue;
        // The index log lies in this directory too. Its name "indexlog" has no extension, so it
        // stays when onlyIndexFiles is true and goes when it is false.
        if (onlyIndexFiles && entry.path().extension() != ".index") continue;
        QV_removeFile(entry.path().c_str());
    }
}

} // namespace

void DatabaseFiles::rebuildIndexes() {
    // Everything goes first, the index log included, so no old index file or logged change
    // outlives the rebuild.
    removeIndexFiles(false);
    qv::ServerObject::logMessage("rebuildIndexes");
    IndexControl::forceRebuild(true);
    for (staticTable* t : tables()) {
        for (int32_t n = 0; n < t->numFields(); ++n) {
            // Asks each column, not only those that hold an index object now, which is why
            // forEachIndex is not used here.
            if (FieldDescriptor* column = t->getFieldObject(n)) column->rebuildIndexes();
        }
    }
}

void DatabaseFiles::storeIndexesIfModified() {
    // Index files already there are kept, and each index decides for itself whether it needs
    // writing.
    forEachIndex([](FieldIndex& index) { index.storeIndexIfModified(); });
    restartIndexLog();
}

void DatabaseFiles::storeIndexes() {
    // Clearing the index files first also removes those that no present index would write over.
    // The log is kept until the new files are stored.
    removeIndexFiles(true);
    forEachIndex([](FieldIndex& index) { index.storeIndex(); });
    restartIndexLog();
}

} // namespace qv::server
