#include "manager/DatabaseDescriptor.h"

namespace qv {

namespace {
constexpr size_t kLoginLimit = 29;
}

const char* stateImageName(int state) {
    switch (state) {
    case kStateRunning: return "flagRunning";
    case kStateStarting: return "flagStarting";
    case kStateStopped: return "flagStopped";
    case kStateStopping: return "flagStopping";
    case kStateHostDown: return "flagHostDown";
    default: return "";
    }
}

void PasswordCache::setVerifiedPassword(const std::string& password, const std::string& host) {
    std::lock_guard guard(lock_);
    passwords_[host] = password;
}

std::string PasswordCache::passwordForHost(const std::string& host) const {
    std::lock_guard guard(lock_);
    auto it = passwords_.find(host);
    return it == passwords_.end() ? std::string() : it->second;
}

std::string ManagerServices::addressOf(const std::string& host) const {
    std::string address = ipAddressForHost ? ipAddressForHost(host) : std::string();
    return address.empty() ? host : address;
}

DatabaseDescriptor::DatabaseDescriptor(ManagerServices& services, const std::string& name, const std::string& host)
    : services_(services) {
    databaseName_ = name;
    setHostName(host);
}

DatabaseDescriptor::~DatabaseDescriptor() {
    if (netConnection_) netConnection_->invalidate();
    joinWatcher();
}

void DatabaseDescriptor::joinWatcher() {
    if (watcher_.joinable()) watcher_.join();
}

void DatabaseDescriptor::setDatabaseName(const std::string& name) {
    databaseName_ = name;
    isRunning_.store(kStateUndetermined);
}

void DatabaseDescriptor::setHostName(const std::string& host) {
    hostName_ = host;
    hostIPAddress_ = services_.addressOf(host);
    isRunning_.store(kStateUndetermined);
}

void DatabaseDescriptor::setLogin(const std::string& login, const std::string& password) {
    loginName_ = login.substr(0, kLoginLimit);
    password_ = password.substr(0, kLoginLimit);
}

const char* DatabaseDescriptor::getImage() {
    needsRedisplay_.store(false);
    return stateImageName(isRunning_.load());
}

void DatabaseDescriptor::hostNotActive() {
    isRunning_.store(kStateHostDown);
    if (delegate_) delegate_->refreshBrowser();
}

// ------------------------------------------------------------ server control

bool DatabaseDescriptor::connectToDatabase() {
    int state = isRunning_.load();
    if (state == kStateStarting && isWatchingForDBReady_.load()) return false;
    if (state == kStateRunning) return true;
    if (state == kStateStopping || state == kStateHostDown) return false;

    // The previous readiness thread has ended (it was not watching).
    joinWatcher();
    if (netConnection_) netConnection_->invalidate();
    else netConnection_ = services_.servers->make();
    double began = services_.clock->now();
    if (netConnection_->connect(databaseName_, hostIPAddress_, this)) {
        isRunning_.store(kStateStarting);
        isWatchingForDBReady_.store(true);
        // Without a stored login the server is asked as "admin": only that
        // login may stop it and hears its messages.
        std::string login = loginName_.empty() ? "admin" : loginName_;
        watcher_ = std::thread([this, link = netConnection_.get(), login, password = password_] {
            watchForDatabaseReady(link, login, password);
        });
        if (delegate_) {
            delegate_->clearUnavailableHost(hostName_);
            delegate_->refreshBrowser();
        }
        return true;
    }
    netConnection_->invalidate();
    netConnection_.reset();
    if (services_.clock->now() - began > services_.hostDownAfter) {
        isRunning_.store(kStateHostDown);
        if (delegate_) {
            delegate_->hostUnavailable(hostName_);
            delegate_->refreshBrowser();
        }
    }
    return false;
}

void DatabaseDescriptor::watchForDatabaseReady(ServerLink* link, const std::string& login,
                                               const std::string& password) {
    std::optional<std::string> result = link->isReady(services_.readyTimeout, login, password);
    if (result && *result == "succeed") {
        // A connection that closed meanwhile keeps its stopped state.
        int expected = kStateStarting;
        if (isRunning_.compare_exchange_strong(expected, kStateRunning)) needsRedisplay_.store(true);
    } else {
        link->invalidate();
    }
    isWatchingForDBReady_.store(false);
}

bool DatabaseDescriptor::startServer() {
    if (isRunning_.load() == kStateRunning) return true;
    if (connectToDatabase()) return true;
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return false;
    int result = startDatabase(*password);
    if (result == 1) return false;
    if (result == kNoLauncher) {
        services_.alerts->show(AlertId::LauncherNotRunningAbort);
        return false;
    }
    isRunning_.store(kStateStarting);
    if (delegate_) {
        delegate_->clearUnavailableHost(hostName_);
        delegate_->refreshBrowser();
    }
    return true;
}

bool DatabaseDescriptor::stopServer() {
    if (isRunning_.load() != kStateRunning || !netConnection_) return false;
    if (!allowedToStopServer()) return false;
    netConnection_->terminate();
    isRunning_.store(kStateStopping);
    if (delegate_) delegate_->refreshBrowser();
    return true;
}

bool DatabaseDescriptor::allowedToStopServer() {
    return verifiedPasswordForHost(services_, hostName_).has_value();
}

void DatabaseDescriptor::serverMessage(const std::string& text) {
    if (services_.console) services_.console(text);
}

void DatabaseDescriptor::serverClosed() {
    isRunning_.store(kStateStopped);
    needsRedisplay_.store(true);
}

// ------------------------------------------------------------ launcher operations

template <class F>
int DatabaseDescriptor::launcher(const std::string& address, F&& operation) {
    std::unique_ptr<LauncherLink> link = services_.launchers->open(address);
    if (!link) return kNoLauncher;
    return operation(*link) ? kDone : kRefused;
}

int DatabaseDescriptor::startDatabase(const std::string& password) {
    int result = launcher(hostIPAddress_, [&](LauncherLink& link) {
        return link.startDatabase(databaseName_, password, services_.callBack, services_.ownHost);
    });
    // This one answers 0 for started, 1 for refused.
    if (result == kDone) return 0;
    if (result == kRefused) return 1;
    return kNoLauncher;
}

int DatabaseDescriptor::duplicateDatabaseNamed(const std::string& newName, const std::string& password) {
    return launcher(hostIPAddress_,
                    [&](LauncherLink& link) { return link.duplicateDatabase(databaseName_, newName, password); });
}

int DatabaseDescriptor::renameDatabaseNamed(const std::string& newName, const std::string& password) {
    return launcher(hostIPAddress_,
                    [&](LauncherLink& link) { return link.renameDatabase(databaseName_, newName, password); });
}

int DatabaseDescriptor::moveDatabaseTo(const std::string& sourcePassword, const std::string& toHost,
                                       const std::string& destPassword) {
    std::string target = services_.addressOf(toHost);
    return launcher(hostIPAddress_, [&](LauncherLink& link) {
        return link.moveDatabase(databaseName_, sourcePassword, target, destPassword);
    });
}

int DatabaseDescriptor::deleteDatabaseWith(const std::string& password) {
    return launcher(hostIPAddress_, [&](LauncherLink& link) { return link.deleteDatabase(databaseName_, password); });
}

int DatabaseDescriptor::newDatabaseWith(const std::string& password) {
    return launcher(hostIPAddress_,
                    [&](LauncherLink& link) { return link.newDatabase(databaseName_, password).has_value(); });
}

int DatabaseDescriptor::setAutoStart(bool flag) {
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return kRefused;
    int result = launcher(hostIPAddress_,
                          [&](LauncherLink& link) { return link.setAutoStart(flag, databaseName_, *password); });
    if (result == kDone) autoStartFlag_ = flag;
    return result;
}

int DatabaseDescriptor::reportNoLauncher(int result) {
    if (result == kNoLauncher) services_.alerts->show(AlertId::LauncherNotRunningAbort);
    return result;
}

// ------------------------------------------------------------ user operations

std::optional<std::string> DatabaseDescriptor::duplicateDatabase() {
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return std::nullopt;
    std::string newName = "CopyOf" + databaseName_;
    if (reportNoLauncher(duplicateDatabaseNamed(newName, *password)) != kDone) return std::nullopt;
    return newName;
}

int DatabaseDescriptor::renameDatabaseTo(const std::string& newName) {
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return 0;
    bool wasOn = autoStartFlag_;
    if (wasOn) setAutoStart(false);
    int result = reportNoLauncher(renameDatabaseNamed(newName, *password));
    if (result == kDone) setDatabaseName(newName);
    else if (result == kRefused) services_.alerts->show(AlertId::RenameRefused);
    // The mark goes back whatever the launcher answered: a refused rename
    // leaves the database where it was, autostarted as before.
    if (wasOn) setAutoStart(true);
    return result == kDone ? 1 : 0;
}

int DatabaseDescriptor::moveDatabaseToHost(const std::string& newHost) {
    if (newHost == hostName_) return 0;
    std::optional<std::string> source = verifiedPasswordForHost(services_, hostName_);
    if (!source) return 0;
    std::optional<std::string> dest = verifiedPasswordForHost(services_, newHost);
    if (!dest) return 0;
    bool wasOn = autoStartFlag_;
    if (wasOn) setAutoStart(false);
    int result = reportNoLauncher(moveDatabaseTo(*source, newHost, *dest));
    if (result == kDone) setHostName(newHost);
    else if (result == kRefused) services_.alerts->show(AlertId::MoveRefused);
    if (wasOn) setAutoStart(true);
    return result == kDone ? 1 : 0;
}

int DatabaseDescriptor::deleteDatabase() {
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return 0;
    bool wasOn = autoStartFlag_;
    if (wasOn) setAutoStart(false);
    int result = reportNoLauncher(deleteDatabaseWith(*password));
    if (result == kDone) return 1;
    if (result == kRefused) services_.alerts->show(AlertId::DeleteRefused);
    // The database is still there: so is its place on the autostart list.
    if (wasOn) setAutoStart(true);
    return 0;
}

int DatabaseDescriptor::newDatabase(const std::string& name, const std::string& host) {
    std::optional<std::string> password = verifiedPasswordForHost(services_, host);
    if (!password) return 0;
    setHostName(host);
    databaseName_ = name;
    int result = reportNoLauncher(newDatabaseWith(*password));
    if (result == kRefused) services_.alerts->show(AlertId::NewDatabaseRefused);
    if (result != kDone) return 0;
    loginName_.clear();
    password_.clear();
    isRunning_.store(kStateUndetermined);
    return 1;
}

// ------------------------------------------------------------ host passwords

int DatabaseDescriptor::checkPassword(ManagerServices& services, const std::string& password,
                                      const std::string& host) {
    std::unique_ptr<LauncherLink> link = services.launchers->open(services.addressOf(host));
    if (!link) return kNoLauncher;
    return link->checkPassword(password) ? kDone : kRefused;
}

int DatabaseDescriptor::setPassword(ManagerServices& services, const std::string& password, const std::string& host,
                                    const std::string& oldPassword) {
    std::unique_ptr<LauncherLink> link = services.launchers->open(services.addressOf(host));
    if (!link) return kNoLauncher;
    return link->setPasswordTo(password, oldPassword) ? kDone : kRefused;
}

std::optional<std::string> DatabaseDescriptor::verifiedPasswordForHost(ManagerServices& services,
                                                                      const std::string& host) {
    std::string cached = services.passwords->passwordForHost(host);
    if (checkPassword(services, cached, host) != kRefused) return cached;
    for (;;) {
        std::optional<std::string> typed = services.panel->ask(host);
        if (!typed) return std::nullopt;
        switch (checkPassword(services, *typed, host)) {
        case kDone:
            services.passwords->setVerifiedPassword(*typed, host);
            return typed;
        case kNoLauncher:
            services.alerts->show(AlertId::LauncherNotRunningAlert);
            return std::nullopt;
        default:
            services.alerts->show(AlertId::IncorrectHostPassword);
        }
    }
}

} // namespace qv
