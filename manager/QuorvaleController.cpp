/*
 * Keeps the list of databases that the launchers report and carries out the user's actions on it.
 * A load asks the name servers for hosts, then each host's launcher for databases, and merges the
 * answers into databaseArray_, which owns the entries; databaseDictionary_ and currentItem_ only
 * point into it. Requests run as jobs on work(), and each job returns a function that changes the
 * list on the main thread. Timers that reschedule themselves drive reloads, redraws, connection
 * checks and the flags set by noteDatagram. Most actions send a request through the selected entry
 * and update the table when its answer comes.
 */
#include "manager/QuorvaleController.h"

#include "manager/HandOverFile.h"

#include <algorithm>
#include <unordered_set>
#include <strings.h>

namespace qv {

namespace {
// These four are delays in the unit that Scheduler::schedule takes. This one applies when opening
// "*" gave no name server, and is shorter than the reload period so that a first list comes
// sooner.
constexpr double kNoNameServerRetry = 60.0;
constexpr double kReloadPeriod = 300.0;
constexpr double kConnectionCheckPeriod = 20.0;
// Shorter than the regular check period, so a server that was just started is looked at after 15
// rather than up to 20.
constexpr double kStartCheckDelay = 15.0;
}

QuorvaleController::QuorvaleController(ManagerServices& services, NameServerOpener& nameServers,
                                       Scheduler& scheduler, ControllerView& view)
    : services_(services),
      nameServerOpener_(nameServers),
      scheduler_(scheduler),
      view_(view),
      console_([this](const std::string& line) {
          // The sink is looked up for each line, so setConsoleSink may come after construction;
          // until then lines are dropped.
          if (consoleShow_) consoleShow_(line);
      }) {
    // Both callbacks capture this, and services_ belongs to the caller, so the destructor has to
    // take them out again.
    services_.console = [this](const std::string& text) { console_.sendRemoteNotification(text); };
    services_.ipAddressForHost = [this](const std::string& host) { return ipAddressForHost(host); };
}

QuorvaleController::~QuorvaleController() {
    services_.console = nullptr;
    services_.ipAddressForHost = nullptr;
}

// Gives the address the last host fetch stored, or the host name itself when none is known, so the
// result can be handed on either way. It takes controlLock_, which is not recursive: never call it
// with the lock held. The worker calls it too, through fetchDatabasesForHost.
std::string QuorvaleController::ipAddressForHost(const std::string& host) const {
    std::lock_guard guard(controlLock_);
    auto it = ipAddressForHost_.find(host);
    return it == ipAddressForHost_.end() ? host : it->second;
}

// The entry reports back through the delegate (refreshBrowser, hostUnavailable,
// clearUnavailableHost), so entries are made here rather than constructed directly. The result is
// not listed yet; the caller gives it a key and a place.
std::unique_ptr<DatabaseDescriptor> QuorvaleController::makeEntry(const std::string& name, const std::string& host) {
    auto entry = std::make_unique<DatabaseDescriptor>(services_, name, host);
    entry->setDelegate(this);
    return entry;
}

// Searches by address, so an entry is found whatever its name or host has become. Callers that
// erase at the result rely on the entry being listed, since -1 would point before the first
// element.
int QuorvaleController::indexOf(const DatabaseDescriptor* entry) const {
    for (size_t i = 0; i < databaseArray_.size(); ++i)
        if (databaseArray_[i].get() == entry) return static_cast<int>(i);
    return -1;
}

// ------------------------------------------------------------ list side

void QuorvaleController::initDatabaseView() {
    // Without background work the list is complete when this returns; with it, the rows appear
    // later through mergeDatabaseList. The last two calls also start the timers for the connection
    // check and the redraw.
    loadDatabaseList();
    view_.reloadTable();
    blankSelection();
    browserAction();
    checkConnections();
    needsRedisplay();
}

// The same fetch as in a list load, but on the caller's thread and without asking any launcher. It
// uses the name-server links, so it must not overlap a job that is using them.
std::optional<std::vector<std::string>> QuorvaleController::retrieveHostList() {
    bool noNameServer = false;
    std::optional<std::vector<std::string>> hosts = fetchHostList(otherHosts_, noNameServer);
    if (noNameServer) scheduler_.schedule("loadDatabaseList", kNoNameServerRetry, [this] { loadDatabaseList(); });
    return hosts;
}

std::optional<std::vector<std::string>> QuorvaleController::fetchHostList(const std::vector<std::string>& otherHosts,
                                                                         bool& noNameServer) {
    noNameServer = false;
    // Links are opened once and kept for later loads and for checkConnections. If "*" cannot be
    // opened nothing is stored, so the next call tries again from the start. A further host that
    // cannot be opened is just left out.
    if (nameservers_.empty()) {
        std::unique_ptr<NameServerLink> any = nameServerOpener_.open("*");
        if (!any) {
            noNameServer = true;
            return std::nullopt;
        }
        nameservers_.push_back(std::move(any));
        for (const std::string& host : otherHosts)
            if (auto link = nameServerOpener_.open(host)) nameservers_.push_back(std::move(link));
    }
    std::vector<std::string> hosts;
    std::vector<std::pair<NameServerLink*, HostAddress>> found;
    for (auto& link : nameservers_) {
        std::optional<std::string> result = link->hostList();
        // One link without an answer voids the whole result. Returning before the maps are touched
        // keeps the addresses of the last complete fetch.
        if (!result) return std::nullopt;
        for (HostAddress& h : parseHostList(*result)) found.push_back({link.get(), std::move(h)});
    }
    // The lock is taken only after all requests are answered; otherwise noteDatagram and
    // ipAddressForHost would wait on the network.
    std::lock_guard guard(controlLock_);
    // The known addresses are rebuilt on each fetch, so datagrams from a host that is no longer
    // reported are ignored from then on. ipAddressForHost_ is only added to or overwritten, so
    // such a host still resolves to its last address.
    knownAddresses_.clear();
    for (auto& link : nameservers_) knownAddresses_.push_back(link->peerAddress());
    for (auto& [link, h] : found) {
        nameserverForHost_[h.host] = link;
        ipAddressForHost_[h.host] = h.address;
        knownAddresses_.push_back(h.address);
        hosts.push_back(h.host);
    }
    return hosts;
}

void QuorvaleController::loadDatabaseList() {
    // One load at a time: a load asked for while one runs follows it.
    if (loading_) {
        // A flag, not a counter: three calls during one load lead to a single further load.
        loadAgain_ = true;
        return;
    }
    loading_ = true;
    // The other hosts as they stand now: the list is the GUI thread's.
    work().run([this, others = otherHosts_]() -> std::function<void()> {
        // The worker: only the name-server links, the launcher requests and
        // the address maps (under controlLock_) are touched here.
        auto noNameServer = std::make_shared<bool>(false);
        // The host list has to come first, because it fills the address map that
        // fetchDatabasesForHost looks up. The shared pointers let the returned function carry the
        // results without copying the lists.
        auto hosts = std::make_shared<std::optional<std::vector<std::string>>>(fetchHostList(others, *noNameServer));
        auto listings = std::make_shared<std::vector<HostListing>>();
        if (*hosts)
            for (const std::string& host : **hosts) listings->push_back(fetchDatabasesForHost(host));
        return [this, noNameServer, hosts, listings] { mergeDatabaseList(*noNameServer, *hosts, *listings); };
    });
}

void QuorvaleController::mergeDatabaseList(bool noNameServer, const std::optional<std::vector<std::string>>& hosts,
                                           const std::vector<HostListing>& listings) {
    // Cleared before anything else, so that the repeated load at the end gets past the check in
    // loadDatabaseList.
    loading_ = false;
    if (noNameServer) scheduler_.schedule("loadDatabaseList", kNoNameServerRetry, [this] { loadDatabaseList(); });
    hostArray_.clear();
    // Without a host list the entries already shown stay; only hostArray_, the choice offered in
    // the configuration dialog, is left empty.
    if (hosts) {
        hostArray_ = *hosts;
        for (const HostListing& listing : listings) mergeDatabasesForHost(listing);
        sortDatabaseList();
        clearUnavailableHosts();
        refreshBrowser();
        scheduler_.schedule("loadDatabaseList", kReloadPeriod, [this] { loadDatabaseList(); });
    }
    // The flag is reset before the call; otherwise each merge would start one more load.
    if (loadAgain_) {
        loadAgain_ = false;
        loadDatabaseList();
    }
}

// A listing without databases means the launcher could not be opened or gave no list, which
// mergeDatabasesForHost tells apart from an empty list. The autostart names are asked for only
// after a list came, and a missing answer counts as none.
QuorvaleController::HostListing QuorvaleController::fetchDatabasesForHost(const std::string& host) {
    HostListing listing;
    listing.host = host;
    std::unique_ptr<LauncherLink> link = services_.launchers->open(ipAddressForHost(host));
    if (!link) return listing;
    listing.databases = link->databaseListForHost();
    if (listing.databases) listing.autostart = link->autostartArray().value_or(std::vector<std::string>{});
    return listing;
}

// Asks and merges on the caller's thread. New entries stand at the end of the list until the
// caller sorts and refreshes.
bool QuorvaleController::loadDatabasesForHost(const std::string& host) {
    return mergeDatabasesForHost(fetchDatabasesForHost(host));
}

bool QuorvaleController::mergeDatabasesForHost(const HostListing& listing) {
    // No answer leaves the host's entries as they are, whereas an empty list goes on and removes
    // them all.
    if (!listing.databases) return false;
    const std::string& host = listing.host;
    const std::vector<std::string>& autostart = listing.autostart;
    const std::vector<DatabaseEntry>* list = &*listing.databases;

    // Starts with every entry of this host; each row the launcher still lists takes its entry out,
    // and what is left at the end is gone from the host.
    std::vector<DatabaseDescriptor*> stale;
    for (auto& entry : databaseArray_)
        if (entry->getHostName() == host) stale.push_back(entry.get());
    for (const DatabaseEntry& row : *list) {
        // The launcher's key is unique on its host only.
        auto key = std::make_pair(host, row.key);
        DatabaseDescriptor* entry = nullptr;
        if (auto it = databaseDictionary_.find(key); it != databaseDictionary_.end()) {
            entry = it->second;
            stale.erase(std::remove(stale.begin(), stale.end(), entry), stale.end());
            // The key decides identity, so a database renamed on its host keeps its entry, and
            // with it its state and selection.
            if (entry->getDatabaseName() != row.databaseName) entry->setDatabaseName(row.databaseName);
        } else {
            auto made = makeEntry(row.databaseName, host);
            made->setKey(row.key);
            entry = made.get();
            databaseArray_.push_back(std::move(made));
            databaseDictionary_[key] = entry;
        }
        entry->initAutoStart(std::find(autostart.begin(), autostart.end(), row.databaseName) != autostart.end());
    }
    // Erasing from databaseArray_ destroys the entry, so the selection and the dictionary, which
    // needs its host and key, are dealt with first. The index is looked up anew each time because
    // earlier erasures shift the rows.
    for (DatabaseDescriptor* gone : stale) {
        if (gone == currentItem_) currentItem_ = nullptr;
        databaseDictionary_.erase(std::make_pair(gone->getHostName(), gone->getKey()));
        databaseArray_.erase(databaseArray_.begin() + indexOf(gone));
    }
    // The launcher has just answered, so entries marked as host down are released from that mark.
    clearUnavailableHost(host);
    return true;
}

void QuorvaleController::sortDatabaseList() {
    auto less = [this](const auto& a, const auto& b) {
        return entryLess(a->getDatabaseName(), a->getHostName(), b->getDatabaseName(), b->getHostName(),
                         hostSortFlag_);
    };
    // A refresh appends a host's new databases to a sorted list: only the
    // tail is sorted and merged in (the same order as sorting it all, the
    // merge being stable).
    auto sortedEnd = std::is_sorted_until(databaseArray_.begin(), databaseArray_.end(), less);
    std::stable_sort(sortedEnd, databaseArray_.end(), less);
    std::inplace_merge(databaseArray_.begin(), sortedEnd, databaseArray_.end(), less);
}

void QuorvaleController::switchDatabaseSort(bool byHost) {
    hostSortFlag_ = byHost;
    sortDatabaseList();
    refreshBrowser();
}

// Rows may have moved, so the selection is set again from currentItem_ after the reload.
// browserAction then reads it back from the view and sets the buttons, which is why currentItem_
// must be null or listed here.
void QuorvaleController::refreshBrowser() {
    view_.reloadTable();
    if (currentItem_) view_.selectRow(indexOf(currentItem_));
    browserAction();
}

void QuorvaleController::clearUnavailableHosts() {
    for (auto& entry : databaseArray_)
        if (entry->isDatabaseRunning() == kStateHostDown) entry->clearHostNotActive();
}

void QuorvaleController::clearUnavailableHost(const std::string& host) {
    for (auto& entry : databaseArray_)
        if (entry->getHostName() == host && entry->isDatabaseRunning() == kStateHostDown) entry->clearHostNotActive();
}

// One failed contact marks all entries of the host, not just the one that noticed. The mark goes
// when the host's launcher answers, after a full merge, or when the user selects the entry.
void QuorvaleController::hostUnavailable(const std::string& host) {
    for (auto& entry : databaseArray_) {
        if (entry->getHostName() != host) continue;
        if (entry->isDatabaseRunning() == kStateRunning) entry->clearHostNotActive();
        entry->setState(kStateHostDown);
    }
}

void QuorvaleController::needsRedisplay() {
    // While updates are off only the redraw is skipped; the connect queue and the timer go on. The
    // entries keep their flags and are drawn once updates are on again.
    if (!deactivateScreenUpdate_) {
        bool any = false;
        // getImage clears each entry's flag (the table reads the states).
        for (auto& entry : databaseArray_)
            if (entry->needsRedisplay()) {
                entry->getImage();
                any = true;
            }
        // One refresh serves all entries changed since the last round.
        if (any) refreshBrowser();
    }
    // A readiness wait that ended frees its place without an answer.
    if (!connectQueue_.empty()) connectNext();
    scheduler_.schedule("needsRedisplay", 1.0, [this] { needsRedisplay(); });
}

void QuorvaleController::checkConnections() {
    // Scheduled before the early return, so the checks resume by themselves after a pause.
    scheduler_.schedule("checkConnections", kConnectionCheckPeriod, [this] { checkConnections(); });
    if (deactivateScreenUpdate_) return;
    // The name servers are asked on the worker, after any list load given
    // before (the links are used by one job at a time).
    work().run([this]() -> std::function<void()> {
        bool changed = false;
        for (auto& link : nameservers_) {
            std::optional<std::string> result = link->didPortsChange();
            // Only a plain "NO" counts as unchanged. A link that gives no answer counts as
            // changed, so the entries are then checked directly. The first such link settles it,
            // and the rest are not asked.
            if (result && *result == "NO") continue;
            changed = true;
            break;
        }
        // An empty function: nothing is left to do on the main thread.
        if (!changed) return {};
        return [this] {
            // A new round replaces what is left of the last one.
            connectQueue_.clear();
            for (auto& entry : databaseArray_) connectQueue_.push_back(entry.get());
            connectNext();
        };
    });
}

void QuorvaleController::connectNext() {
    // A connect answered at once (no poster) comes back here: the loop
    // running already goes on.
    if (connectingNext_) return;
    connectingNext_ = true;
    // The queue holds bare pointers whose entries may have been destroyed since. They are compared
    // by address with this set and used only when found in it.
    std::unordered_set<const DatabaseDescriptor*> listed;
    size_t busy = 0;
    for (const auto& entry : databaseArray_) {
        listed.insert(entry.get());
        if (entry->busy()) ++busy;
    }
    // Entries that are busy for other reasons take places too. With 5 busy and 10 queued, three
    // connects that stay under way fill the 8 places and 7 entries wait.
    while (busy < kConnectsAtOnce && !connectQueue_.empty()) {
        DatabaseDescriptor* entry = connectQueue_.front();
        connectQueue_.pop_front();
        // An entry that went meanwhile is skipped.
        if (!listed.count(entry)) continue;
        // The answer calls back here to fill the place it frees.
        entry->connectToDatabase([this](bool) { connectNext(); });
        // A connect that was answered at once leaves the entry idle and takes no place.
        if (entry->busy()) ++busy;
    }
    connectingNext_ = false;
}

// Reads knownAddresses_ without locking; the caller must hold controlLock_.
bool QuorvaleController::knowsAddress(const std::string& address) const {
    return std::find(knownAddresses_.begin(), knownAddresses_.end(), address) != knownAddresses_.end();
}

void QuorvaleController::noteDatagram(const ParsedDatagram& datagram, const std::string& fromAddress) {
    // Held for the address check as well as the flags, since the worker rebuilds the known
    // addresses during a load.
    std::lock_guard guard(controlLock_);
    if (!knowsAddress(fromAddress)) return;
    switch (datagram.kind) {
    case Datagram::AddHost: newHostFlag_ = true; break;
    case Datagram::StartDatabase: startingDatabaseFlag_ = true; break;
    // A launcher has started a server: check the connections soon.
    case Datagram::StartingDatabase:
    case Datagram::RunningDatabase: runningDatabaseFlag_ = true; break;
    case Datagram::RefreshHost:
        // The cap bounds the memory used between two rounds of checkNotificationFlags; further
        // names are dropped.
        if (refreshHostList_.size() < 1000) refreshHostList_.push_back(datagram.text);
        break;
    case Datagram::None: break;
    }
}

void QuorvaleController::checkNotificationFlags() {
    bool newHost, running;
    std::vector<std::string> refresh;
    {
        // Flags and names are taken and reset in one step, so a datagram arriving later is kept
        // for the next round. The lock must be released before the calls below: with inline work,
        // loadDatabaseList takes it again on this same thread and would block forever.
        std::lock_guard guard(controlLock_);
        newHost = newHostFlag_;
        running = runningDatabaseFlag_;
        refresh.swap(refreshHostList_);
        newHostFlag_ = startingDatabaseFlag_ = runningDatabaseFlag_ = false;
    }
    if (newHost) loadDatabaseList();
    if (running) scheduler_.schedule("checkConnections", 1.0, [this] { checkConnections(); });
    if (!refresh.empty()) {
        // A host named twice is asked once.
        std::sort(refresh.begin(), refresh.end());
        // unique removes only neighbours, hence the sort before it.
        refresh.erase(std::unique(refresh.begin(), refresh.end()), refresh.end());
        work().run([this, refresh]() -> std::function<void()> {
            auto listings = std::make_shared<std::vector<HostListing>>();
            for (const std::string& host : refresh) listings->push_back(fetchDatabasesForHost(host));
            return [this, listings] {
                // All hosts are merged before the one sort and refresh, so the table is redrawn
                // once.
                for (const HostListing& listing : *listings) mergeDatabasesForHost(listing);
                sortDatabaseList();
                refreshBrowser();
            };
        });
    }
    scheduler_.schedule("checkNotificationFlags", 1.0, [this] { checkNotificationFlags(); });
}

// ------------------------------------------------------------ table

void QuorvaleController::setObjectValue(const std::string& value, int column, size_t row) {
    DatabaseDescriptor* entry = entryAt(row);
    if (!entry) return;
    int state = entry->isDatabaseRunning();
    // Name and host can be edited only while the database is stopped or its state is undetermined;
    // in other states the edit is ignored without an alert.
    if (state != kStateUndetermined && state != kStateStopped) return;
    if (column == 2) {
        // An unchanged value ends here without a request. validDatabaseName has already shown the
        // alert when it refuses.
        if (value == entry->getDatabaseName() || !validDatabaseName(value)) return;
        // The entry itself is left out of the search, so changing only the case of its name, say
        // "sales" to "Sales", is not taken for a duplicate.
        if (checkForDatabase(value, entry->getHostName(), entry)) {
            services_.alerts->show(AlertId::DatabaseExists);
            return;
        }
        entry->renameDatabaseTo(value, [this](int) { refreshBrowser(); });
    } else if (column == 3) {
        if (value == entry->getHostName()) return;
        if (checkForDatabase(entry->getDatabaseName(), value, entry)) {
            services_.alerts->show(AlertId::DatabaseExistsHostChange);
            return;
        }
        entry->moveDatabaseToHost(value, [this](int) { refreshBrowser(); });
    }
}

// ------------------------------------------------------------ actions

void QuorvaleController::browserAction() {
    int row = view_.selectedRow();
    // The view decides what is selected and currentItem_ follows it. No selection, or a row past
    // the end, gives null and blank buttons.
    currentItem_ = row >= 0 ? entryAt(static_cast<size_t>(row)) : nullptr;
    if (!currentItem_) {
        setButtonMode("blank");
        return;
    }
    int state = currentItem_->isDatabaseRunning();
    setButtonMode(modeForState(state));
    if (state == kStateHostDown) {
        // Selecting an unreachable host's entry lets the next check try it.
        currentItem_->clearHostNotActive();
        // Scheduled rather than called, because refreshBrowser calls browserAction itself.
        scheduler_.schedule("refreshBrowser", 0.0, [this] { refreshBrowser(); });
    }
}

void QuorvaleController::setButtonMode(const std::string& mode) { view_.applyMode(buttonMode(mode)); }

void QuorvaleController::blankSelection() {
    if (!currentItem_) return;
    currentItem_ = nullptr;
    setButtonMode("blank");
    view_.selectRow(-1);
}

void QuorvaleController::startAction() {
    if (!currentItem_) return;
    DatabaseDescriptor* entry = currentItem_;
    // Answered on this thread once the connect (or the launcher) has; the
    // entry is still listed then (an entry that went answers nothing).
    entry->startServer([this, entry](bool started) {
        // The buttons follow the selection, which may have moved meanwhile.
        bool selected = entry == currentItem_;
        // Three outcomes: not started gives the edit buttons back; started but not yet running
        // shows "starting" and asks for an early check; already running needs neither.
        if (!started) {
            if (selected) setButtonMode("edit");
        } else if (entry->isDatabaseRunning() != kStateRunning) {
            if (selected) setButtonMode("starting");
            scheduler_.schedule("checkConnections", kStartCheckDelay, [this] { checkConnections(); });
            // Lets notifyDatabaseAbort react, which ignores its text while this is false.
            startingServer_ = true;
        } else {
            startingServer_ = false;
        }
    });
}

void QuorvaleController::stopAction() {
    if (currentItem_) currentItem_->stopServer();
}

void QuorvaleController::insertBehind(const DatabaseDescriptor* after, std::unique_ptr<DatabaseDescriptor> entry) {
    DatabaseDescriptor* raw = entry.get();
    int found = after ? indexOf(after) : -1;
    // Behind an entry at row 2 the new one gets row 3. A null or no longer listed entry puts it at
    // the end.
    int at = found >= 0 ? found + 1 : static_cast<int>(databaseArray_.size());
    databaseArray_.insert(databaseArray_.begin() + at, std::move(entry));
    // The table has to know the new row before it can be selected.
    view_.reloadTable();
    view_.selectRow(at);
    currentItem_ = raw;
}

void QuorvaleController::addAction() {
    auto entry = makeEntry("New", "*");
    // A key made up here, "0", "1" and so on, from a counter shared with duplicateDatabaseAction,
    // as the launcher has not listed the database yet.
    entry->setKey(std::to_string(keyCount_++));
    runNewConfigWith(std::move(entry));
}

void QuorvaleController::duplicateDatabaseAction() {
    if (!currentItem_ || currentItem_->isDatabaseRunning() == kStateRunning) return;
    DatabaseDescriptor* source = currentItem_;
    source->duplicateDatabase([this, source](std::optional<std::string> name) {
        // No name means that no copy was made, so nothing is listed.
        if (!name) return;
        auto entry = makeEntry(*name, source->getHostName());
        entry->setKey(std::to_string(keyCount_++));
        insertBehind(source, std::move(entry));
    });
}

void QuorvaleController::configAction() {
    if (currentItem_ && currentItem_->isDatabaseRunning() != kStateRunning) runConfigWith(*currentItem_);
}

void QuorvaleController::deleteAction() {
    if (!currentItem_) return;
    // Only the answer 0 goes on with the delete.
    if (services_.alerts->show(AlertId::ConfirmDelete) != 0) return;
    DatabaseDescriptor* entry = currentItem_;
    // Answered only while the entry is listed (one that went answers
    // nothing); the selection may have moved meanwhile.
    entry->deleteDatabase([this, entry](int done) {
        // A refused delete keeps the row: the database is still there.
        if (done == 1) {
            // Noted before currentItem_ is cleared, since the view is updated only after the entry
            // is destroyed and can no longer be compared.
            bool selected = entry == currentItem_;
            // Must precede the erase from databaseArray_, which destroys the entry whose host and
            // key are read here.
            databaseDictionary_.erase(std::make_pair(entry->getHostName(), entry->getKey()));
            if (selected) currentItem_ = nullptr;
            databaseArray_.erase(databaseArray_.begin() + indexOf(entry));
            view_.reloadTable();
            if (selected) {
                view_.selectRow(-1);
                setButtonMode("blank");
            } else if (currentItem_) {
                // Rows below the deleted one move up: with row 2 deleted, a selection at row 5 has
                // to become row 4.
                view_.selectRow(indexOf(currentItem_));
            }
        }
        refreshBrowser();
    });
}

void QuorvaleController::isqlAction() {
    if (!currentItem_ || currentItem_->isDatabaseRunning() != kStateRunning) return;
    // The text contains the login and password, so it goes to the console program through a file
    // and only the path is passed on.
    std::string text = handOverText(currentItem_->getDatabaseName(), currentItem_->getHostIPAddress(),
                                    currentItem_->getLoginName(), currentItem_->getPassword());
    std::optional<std::string> path = writeHandOverFile(text);
    if (!path || !view_.openConsoleProgram(*path)) {
        // When the program did not open, nobody will read the file, so it is removed here; after a
        // successful start it is left in place.
        if (path) removeHandOverFile(*path);
        services_.alerts->show(AlertId::CouldNotLaunchConsole);
    }
}

bool QuorvaleController::validDatabaseName(const std::string& name) {
    if (std::optional<AlertId> problem = databaseNameProblem(name)) {
        services_.alerts->show(*problem);
        return false;
    }
    return true;
}

// Name and host are both compared without regard to case, so "Sales" on "alpha" clashes with
// "SALES" on "Alpha", but not with "sales" on another host. A null except compares every entry.
bool QuorvaleController::checkForDatabase(const std::string& name, const std::string& host,
                                          const DatabaseDescriptor* except) const {
    for (const auto& entry : databaseArray_)
        if (entry.get() != except && strcasecmp(entry->getDatabaseName().c_str(), name.c_str()) == 0 &&
            strcasecmp(entry->getHostName().c_str(), host.c_str()) == 0)
            return true;
    return false;
}

std::optional<ConfigDialog> QuorvaleController::acceptedConfig(DatabaseDescriptor& entry, bool isNew) {
    // Filled by position, so the order must match the fields of ConfigDialog. runConfig writes the
    // user's input back into it.
    ConfigDialog dialog{entry.getDatabaseName(), hostArray_, entry.getHostName(), entry.autoStart(), isNew};
    if (!view_.runConfig(dialog)) return std::nullopt;
    if (!validDatabaseName(dialog.databaseName)) return std::nullopt;
    if (checkForDatabase(dialog.databaseName, dialog.host, &entry)) {
        services_.alerts->show(AlertId::DatabaseExists);
        return std::nullopt;
    }
    return dialog;
}

bool QuorvaleController::runNewConfigWith(std::unique_ptr<DatabaseDescriptor> fresh) {
    std::optional<ConfigDialog> accepted = acceptedConfig(*fresh, true);
    if (!accepted) return false;
    const ConfigDialog& dialog = *accepted;
    // Taken before the move. The object stays where it is while its owner changes, so this pointer
    // identifies it in the callback.
    DatabaseDescriptor* entry = fresh.get();
    // Held here until the launcher answered: listed then, or dropped.
    newEntries_.push_back(std::move(fresh));
    // autoStart is copied because accepted is gone once this method returns. The entry must
    // already be in newEntries_ here, since an answer given at once looks for it there.
    entry->newDatabase(dialog.databaseName, dialog.host, [this, entry, autoStart = dialog.autoStart](int done) {
        auto held = std::find_if(newEntries_.begin(), newEntries_.end(),
                                 [entry](const auto& e) { return e.get() == entry; });
        // An entry no longer held has been dealt with already, so a second answer does nothing.
        if (held == newEntries_.end()) return;
        std::unique_ptr<DatabaseDescriptor> owned = std::move(*held);
        newEntries_.erase(held);
        // A refusal is reported and the entry is not listed.
        if (done != 1) return;
        // Goes behind whatever is selected when the answer comes, not when the dialog was closed.
        insertBehind(currentItem_, std::move(owned));
        if (autoStart) entry->setAutoStart(true, [this](int) { refreshBrowser(); });
    });
    return true;
}

bool QuorvaleController::runConfigWith(DatabaseDescriptor& entry) {
    std::optional<ConfigDialog> accepted = acceptedConfig(entry, false);
    if (!accepted) return false;
    // One change after the other: the move asks for the name the rename
    // gave.
    DatabaseDescriptor* at = &entry;
    // The chain is built from its end: rename calls move, move calls autoStart, and a step with
    // nothing to change calls the next directly with 0. If only the host differs, move(0) sends
    // the move, whose answer runs autoStart, and that refreshes the table. Comparisons are made
    // when each step runs, against the entry as it is then.
    auto autoStart = [this, at, flag = accepted->autoStart](int) {
        if (flag != at->autoStart()) at->setAutoStart(flag, [this](int) { refreshBrowser(); });
        else refreshBrowser();
    };
    auto move = [at, host = accepted->host, autoStart](int) {
        if (host != at->getHostName()) at->moveDatabaseToHost(host, autoStart);
        else autoStart(0);
    };
    if (accepted->databaseName != entry.getDatabaseName()) entry.renameDatabaseTo(accepted->databaseName, move);
    else move(0);
    return true;
}

void QuorvaleController::notifyDatabaseAbort(const std::string& text) {
    if (!startingServer_) return;
    for (auto& entry : databaseArray_) {
        const std::string& name = entry->getDatabaseName();
        if (name.empty()) continue;
        // The last character of the name is left off before comparing, so for "sales" a text
        // beginning with "sale" matches.
        std::string stem = name.substr(0, name.size() - 1);
        if (text.compare(0, stem.size(), stem) != 0) continue;
        if (entry->isDatabaseRunning() == kStateStarting) {
            // At most 511 characters are shown. The alert is scheduled rather than shown inside
            // this call, so the text is copied into the callback.
            std::string message = text.substr(0, 511);
            scheduler_.schedule("displayInvalidDatabaseMessage", 0.0,
                                [this, message] { services_.alerts->show(AlertId::DatabaseAbort, message); });
        }
        return;
    }
}

} // namespace qv
