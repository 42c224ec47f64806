// The main window's controller without its windows: the host list from the
// name servers, the database list from each host's launcher, the periodic
// checks, the notification flags, and the actions of the buttons and menus.
// The window side (ControllerView) draws the table and runs the dialogs.
//
// Entries are keyed by host and launcher key, and found by database name
// and host together: two hosts may hold databases of one name.
//
// Threads: everything runs on the main thread except noteDatagram, which
// the receiver thread calls; it touches only the flags and refreshHostList_
// under controlLock_, and the jobs of the list loads and connection checks,
// which run on the background work's one worker (when one is set): they use
// the name-server links (only ever one job at a time), the launcher opener,
// and the address maps under controlLock_, and hand what they fetched back
// to the main thread.
#pragma once

#include "manager/BackgroundWork.h"
#include "manager/DatabaseConsole.h"
#include "manager/DatabaseDescriptor.h"
#include "manager/MainWindowRules.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The configuration dialog's fields.
struct ConfigDialog {
    std::string databaseName;
    std::vector<std::string> hosts;
    std::string host;
    bool autoStart = false;
    bool isNew = false;
};

class ControllerView {
public:
    virtual ~ControllerView() = default;
    virtual void reloadTable() = 0;
    // -1 deselects.
    virtual void selectRow(int row) = 0;
    virtual int selectedRow() = 0;
    virtual void applyMode(const ButtonMode& mode) = 0;
    // Runs the dialog modally; false when cancelled.
    virtual bool runConfig(ConfigDialog& dialog) = 0;
    // Opens the console program on the hand-over file; false when it could
    // not be started.
    virtual bool openConsoleProgram(const std::string& handOverPath) = 0;
};

class QuorvaleController : public EntryDelegate {
public:
    QuorvaleController(ManagerServices& services, NameServerOpener& nameServers, Scheduler& scheduler,
                       ControllerView& view);
    ~QuorvaleController() override;

    // --- list side
    // Where the name-server and launcher requests of the list loads and the
    // connection checks run; without one (the default) they run at once on
    // the caller's thread. work outlives the controller's use of it.
    void setBackgroundWork(BackgroundWork* work) { work_ = work; }
    // Whether a list load is under way (given to the work, not yet merged).
    bool loadingDatabaseList() const { return loading_; }
    void initDatabaseView();
    void setOtherHosts(std::vector<std::string> hosts) { otherHosts_ = std::move(hosts); }
    std::optional<std::vector<std::string>> retrieveHostList();
    void loadDatabaseList();
    bool loadDatabasesForHost(const std::string& host);
    void sortDatabaseList();
    void switchDatabaseSort(bool byHost);
    void refreshBrowser() override;
    void clearUnavailableHosts();
    void clearUnavailableHost(const std::string& host) override;
    void hostUnavailable(const std::string& host) override;
    void needsRedisplay();
    void checkConnections();
    void checkNotificationFlags();
    // The receiver thread: one datagram. Datagrams from a host the list does
    // not know are ignored.
    void noteDatagram(const ParsedDatagram& datagram, const std::string& fromAddress);
    std::string ipAddressForHost(const std::string& host) const;
    const std::vector<std::string>& hostArray() const { return hostArray_; }

    // --- table
    size_t rowCount() const { return databaseArray_.size(); }
    DatabaseDescriptor* entryAt(size_t row) const {
        return row < databaseArray_.size() ? databaseArray_[row].get() : nullptr;
    }
    // An edit of column 2 (name) or 3 (host).
    void setObjectValue(const std::string& value, int column, size_t row);
    DatabaseDescriptor* currentItem() const { return currentItem_; }

    // --- actions
    void browserAction();
    void setButtonMode(const std::string& mode);
    void blankSelection();
    void startAction();
    void stopAction();
    void addAction();
    void duplicateDatabaseAction();
    void configAction();
    void deleteAction();
    void isqlAction();
    bool validDatabaseName(const std::string& name);
    bool checkForDatabase(const std::string& name, const std::string& host, const DatabaseDescriptor* except) const;
    // The configuration panel of a new entry; once the launcher made the
    // database the entry is listed (false: the panel was cancelled or its
    // values refused, nothing sent).
    bool runNewConfigWith(std::unique_ptr<DatabaseDescriptor> entry);
    bool runConfigWith(DatabaseDescriptor& entry);
    void notifyDatabaseAbort(const std::string& text);
    bool startingServer() const { return startingServer_; }
    void setDeactivateScreenUpdate(bool on) { deactivateScreenUpdate_ = on; }

    DatabaseConsole& databaseConsole() { return console_; }
    void setConsoleSink(std::function<void(const std::string&)> show) { consoleShow_ = std::move(show); }

private:
    // What one launcher listed (nothing when it could not be asked).
    struct HostListing {
        std::string host;
        std::optional<std::vector<DatabaseEntry>> databases;
        std::vector<std::string> autostart;
    };
    BackgroundWork& work() { return work_ ? *work_ : inlineWork_; }
    // The worker's halves: requests only, no list or window touched.
    std::optional<std::vector<std::string>> fetchHostList(const std::vector<std::string>& otherHosts,
                                                          bool& noNameServer);
    HostListing fetchDatabasesForHost(const std::string& host);
    // The GUI thread's halves: the lists merged and shown.
    void mergeDatabaseList(bool noNameServer, const std::optional<std::vector<std::string>>& hosts,
                           const std::vector<HostListing>& listings);
    bool mergeDatabasesForHost(const HostListing& listing);
    std::unique_ptr<DatabaseDescriptor> makeEntry(const std::string& name, const std::string& host);
    int indexOf(const DatabaseDescriptor* entry) const;
    void connectNext();
    // Lists entry behind after (at the end without it) and selects it.
    void insertBehind(const DatabaseDescriptor* after, std::unique_ptr<DatabaseDescriptor> entry);
    bool knowsAddress(const std::string& address) const;
    // The configuration dialog run and its typed name and host checked;
    // nothing when cancelled or refused (after the alert).
    std::optional<ConfigDialog> acceptedConfig(DatabaseDescriptor& entry, bool isNew);

    ManagerServices& services_;
    NameServerOpener& nameServerOpener_;
    Scheduler& scheduler_;
    ControllerView& view_;
    DatabaseConsole console_;
    std::function<void(const std::string&)> consoleShow_;

    std::vector<std::unique_ptr<DatabaseDescriptor>> databaseArray_;
    // The connection check's connects after the ports changed: at most
    // kConnectsAtOnce entries' threads at once, the rest queued here and
    // started as places free (an answered connect, or the redisplay check
    // for a readiness wait that ended). Entries that went are skipped.
    static constexpr size_t kConnectsAtOnce = 8;
    std::deque<DatabaseDescriptor*> connectQueue_;
    bool connectingNext_ = false;
    // New entries whose launcher request is under way (not listed yet).
    std::vector<std::unique_ptr<DatabaseDescriptor>> newEntries_;
    std::map<std::pair<std::string, std::string>, DatabaseDescriptor*> databaseDictionary_;  // (host, key)
    DatabaseDescriptor* currentItem_ = nullptr;
    std::vector<std::unique_ptr<NameServerLink>> nameservers_;
    std::map<std::string, NameServerLink*> nameserverForHost_;
    std::map<std::string, std::string> ipAddressForHost_;
    std::vector<std::string> hostArray_;
    std::vector<std::string> otherHosts_;
    bool hostSortFlag_ = false;
    bool startingServer_ = false;
    bool deactivateScreenUpdate_ = false;
    int keyCount_ = 0;
    InlineWork inlineWork_;
    BackgroundWork* work_ = nullptr;
    bool loading_ = false;    // a list load given to the work and not merged yet
    bool loadAgain_ = false;  // another load asked for meanwhile

    mutable std::mutex controlLock_;  // the flags, refreshHostList_, knownAddresses_
    bool newHostFlag_ = false;
    bool startingDatabaseFlag_ = false;
    bool runningDatabaseFlag_ = false;
    std::vector<std::string> refreshHostList_;
    std::vector<std::string> knownAddresses_;
};

} // namespace qv
