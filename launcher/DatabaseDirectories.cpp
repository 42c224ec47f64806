// The directory operations of the launcher: list, new, duplicate, rename,
// delete, and the move of a database to another host's launcher.
//
// A database that is being duplicated or moved, and the name a copy goes to,
// are busy while commLock is released for the long copy: every other
// operation on them answers NO until the copy is done. Rename, delete and
// move are refused while a server of the database is registered on this
// host, since they would pull its files from under it.
#include "launcher/qvStarterController.h"

#include "launcher/DatabaseArchive.h"
#include "launcher/DatabaseName.h"
#include "launcher/QvstarterComm.h"
#include "core/Paths.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qv {

namespace {

// Releases a held ThreadLock for a scope and takes it again at its end, on
// every path out of the scope.
class Released {
public:
    explicit Released(ThreadLock& lock) : lock_(lock) { lock_.unlock(); }
    ~Released() { lock_.lock(); }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

private:
    ThreadLock& lock_;
};

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

DatabaseEntry qvStarterController::newEntry(const std::string& name) {
    return {hostName_ + "_" + std::to_string(++keycount_), hostName_, name};
}

bool qvStarterController::available(const char* name) const {
    return name && isValidDatabaseName(name) && !busy_.count(name);
}

bool qvStarterController::serverRunning(const std::string& name) {
    Ref<NetConnection> ns = NetConnection::nameserver();
    if (!ns) return true;
    std::optional<Dictionary> found = ns->sendDictionary({{"findPort", name}, {"portHost", hostName_}});
    return !found || found->textOr("portNumber") != "notFound";
}

std::optional<std::string> qvStarterController::newDatabase(const char* name, const char* password) {
    if (!available(name) || !verifyPassword(password)) return std::nullopt;
    // An existing directory stays as it is; a server makes a missing one.
    QV_createDirectory(databaseDirectory(name).c_str());
    DatabaseEntry entry = newEntry(name);
    if (databaseArray_) databaseArray_->push_back(entry);
    broadcastRefresh();
    return entry.key;
}

bool qvStarterController::duplicateDatabase(const char* name, const char* newName, const char* password) {
    if (!available(name) || !available(newName) || !verifyPassword(password)) return false;
    const std::string source = databaseDirectory(name);
    const std::string destination = databaseDirectory(newName);
    if (std::string(name) == newName || exists(destination)) return false;
    busy_.insert(name);
    busy_.insert(newName);
    bool copied = false;
    {
        Released unlocked(commLock_);
        // The copy is made in a temporary directory (whose name does not end
        // in ".db") and renamed into place whole, so a copy that fails half
        // way leaves nothing, and nothing that appeared meanwhile is touched.
        std::string scratch = databasesDirectory() + "/.copy.XXXXXX";
        if (::mkdtemp(scratch.data())) {
            const std::string copy = scratch + "/" + databaseDirectoryName(newName);
            copied = QV_copyDirectory(source.c_str(), copy.c_str()) &&
                     ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0;
            QV_removeDirectory(scratch.c_str());
        }
    }
    busy_.erase(name);
    busy_.erase(newName);
    if (!copied) return false;
    if (databaseArray_) databaseArray_->push_back(newEntry(newName));
    broadcastRefresh();
    return true;
}

bool qvStarterController::renameDatabase(const char* name, const char* newName, const char* password) {
    if (!available(name) || !available(newName) || !verifyPassword(password)) return false;
    if (serverRunning(name)) return false;
    // Never onto an existing name, not even an empty directory.
    if (::renameat2(AT_FDCWD, databaseDirectory(name).c_str(), AT_FDCWD, databaseDirectory(newName).c_str(),
                    RENAME_NOREPLACE) != 0)
        return false;
    localRenameDatabase(name, newName);
    broadcastRefresh();
    return true;
}

bool qvStarterController::moveDatabase(const char* name, const char* sourcePassword, const char* toHost,
                                       const char* destPassword) {
    if (!available(name) || !verifyPassword(sourcePassword)) return false;
    if (serverRunning(name)) return false;
    const std::string directory = databaseDirectory(name);
    busy_.insert(name);
    bool reached = false, taken = false;
    {
        Released unlocked(commLock_);
        std::optional<SharedBytes> archive = packDatabaseShared(databasesDirectory(), name);
        Ref<QvstarterComm> destination = archive ? QvstarterComm::initForHost(toHost) : nullptr;
        if (destination) {
            reached = true;
            taken = destination->receiveNewDatabase(name, destPassword ? destPassword : "", std::move(*archive));
        }
        // Only once the destination holds the whole database in place.
        if (taken) QV_removeDirectory(directory.c_str());
    }
    busy_.erase(name);
    if (taken) localRemoveDatabase(name);
    if (reached) broadcastRefresh();
    return taken;
}

bool qvStarterController::receiveNewDatabase(const char* name, const char* password, std::string_view archive) {
    if (!available(name) || !verifyPassword(password)) return false;
    if (!unpackDatabase(databasesDirectory(), name, archive)) return false;
    if (databaseArray_) databaseArray_->push_back(newEntry(name));
    broadcastRefresh();
    return true;
}

bool qvStarterController::deleteDatabase(const char* name, const char* password) {
    if (!available(name) || !verifyPassword(password)) return false;
    if (serverRunning(name)) return false;
    const std::string directory = databaseDirectory(name);
    QV_removeDirectory(directory.c_str());
    if (exists(directory)) return false;
    localRemoveDatabase(name);
    broadcastRefresh();
    return true;
}

const std::vector<DatabaseEntry>& qvStarterController::databaseListForHost() {
    if (!databaseArray_) databaseArray_ = loadDatabasesFromDisk();
    return *databaseArray_;
}

std::vector<DatabaseEntry> qvStarterController::loadDatabasesFromDisk() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(databasesDirectory(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (file.size() < 3 || file.compare(file.size() - 3, 3, ".db") != 0) continue;
        std::string name = file.substr(0, file.find('.'));
        if (!name.empty()) names.push_back(name);
    }
    // The listing's order, made the same on every file system.
    std::sort(names.begin(), names.end());
    std::vector<DatabaseEntry> entries;
    for (const std::string& name : names) entries.push_back(newEntry(name));
    return entries;
}

bool qvStarterController::localRemoveDatabase(const std::string& name) {
    if (!databaseArray_) return false;
    auto it = std::find_if(databaseArray_->begin(), databaseArray_->end(),
                           [&](const DatabaseEntry& e) { return e.databaseName == name; });
    if (it == databaseArray_->end()) return false;
    databaseArray_->erase(it);
    return true;
}

bool qvStarterController::localRenameDatabase(const std::string& name, const std::string& to) {
    if (!databaseArray_) return false;
    auto it = std::find_if(databaseArray_->begin(), databaseArray_->end(),
                           [&](const DatabaseEntry& e) { return e.databaseName == name; });
    if (it == databaseArray_->end()) return false;
    it->databaseName = to;
    return true;
}

} // namespace qv
