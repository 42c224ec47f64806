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
    *alive_ = false;
    // Closing the connection cuts a connect or request of the entry's
    // thread short.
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

void DatabaseDescriptor::onEntryThread(std::function<void(const MainStep&)> work) {
    joinWatcher();
    if (!services_.postToMain) {
        work([](std::function<void()> step) { step(); });
        return;
    }
    MainStep toMain = [alive = alive_, post = services_.postToMain](std::function<void()> step) {
        // alive is read on the main thread only: the entry may be gone.
        post([alive, step = std::move(step)] {
            if (*alive) step();
        });
    };
    watcher_ = std::thread([work = std::move(work), toMain = std::move(toMain)] { work(toMain); });
}

bool DatabaseDescriptor::connectToDatabase(std::function<void(bool)> done) {
    int state = isRunning_.load();
    auto answer = [&done](bool running) {
        if (done) done(running);
        return running;
    };
    if (state == kStateRunning) return answer(true);
    // A connect, readiness wait or stop under way keeps its thread.
    if (isWatchingForDBReady_.load() || state == kStateStopping || state == kStateHostDown) return answer(false);

    if (netConnection_) netConnection_->invalidate();
    else netConnection_ = services_.servers->make();
    // Without a stored login the server is asked as "admin": only that
    // login may stop it and hears its messages.
    std::string login = loginName_.empty() ? "admin" : loginName_;
    auto connected = std::make_shared<std::atomic<bool>>(false);
    isWatchingForDBReady_.store(true);
    onEntryThread([this, link = netConnection_.get(), database = databaseName_, address = hostIPAddress_, login,
                   password = password_, done = std::move(done), connected](const MainStep& toMain) {
        double began = services_.clock->now();
        if (link->connect(database, address, this)) {
            connected->store(true);
            isRunning_.store(kStateStarting);
            toMain([this, done] {
                if (delegate_) {
                    delegate_->clearUnavailableHost(hostName_);
                    delegate_->refreshBrowser();
                }
                if (done) done(true);
            });
            watchForDatabaseReady(link, login, password);
            return;
        }
        link->invalidate();
        bool slow = services_.clock->now() - began > services_.hostDownAfter;
        if (slow) isRunning_.store(kStateHostDown);
        isWatchingForDBReady_.store(false);
        toMain([this, slow, done] {
            if (slow && delegate_) {
                delegate_->hostUnavailable(hostName_);
                delegate_->refreshBrowser();
            }
            if (done) done(false);
        });
    });
    return connected->load();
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

void DatabaseDescriptor::startServer(std::function<void(bool)> done) {
    connectToDatabase([this, done = std::move(done)](bool running) { startAfterConnect(running, done); });
}

template <class R>
void DatabaseDescriptor::request(std::function<R()> job, std::function<void(R)> answer) {
    BackgroundJob run = [job = std::move(job), answer = std::move(answer), alive = alive_]() -> std::function<void()> {
        R result = job();
        // The main thread: alive is read there only.
        return [alive, answer, result] {
            if (*alive) answer(result);
        };
    };
    // A job the worker drops (its queue full) runs here: a start or stop
    // always gets its answer, and a stop never stays half done.
    InlineWork here;
    if (!services_.work || !services_.work->run(run)) here.run(run);
}

void DatabaseDescriptor::withVerifiedPassword(std::function<void(std::optional<std::string>)> then) {
    ManagerServices* services = &services_;
    std::string host = hostName_;
    std::string cached = services->passwords->passwordForHost(host);
    request<int>([services, cached, host] { return checkPassword(*services, cached, host); },
                 [this, cached, then](int checked) {
                     if (checked != kRefused) return then(cached);
                     then(askForHostPassword(services_, hostName_));
                 });
}

void DatabaseDescriptor::startAfterConnect(bool running, const std::function<void(bool)>& done) {
    if (running) return done(true);
    withVerifiedPassword([this, done](std::optional<std::string> password) {
        if (!password) return done(false);
        request<int>(
            [services = &services_, name = databaseName_, address = hostIPAddress_, password = *password] {
                return startRequest(*services, name, address, password);
            },
            [this, done](int result) {
                if (result == 1) return done(false);
                if (result == kNoLauncher) {
                    services_.alerts->show(AlertId::LauncherNotRunningAbort);
                    return done(false);
                }
                isRunning_.store(kStateStarting);
                if (delegate_) {
                    delegate_->clearUnavailableHost(hostName_);
                    delegate_->refreshBrowser();
                }
                done(true);
            });
    });
}

bool DatabaseDescriptor::stopServer() {
    if (isRunning_.load() != kStateRunning || !netConnection_ || isWatchingForDBReady_.load()) return false;
    // Stopping at once, before the password check and the request: the
    // connection check leaves the entry alone meanwhile, and the server may
    // close the connection (stopped) before "call_terminate" answers.
    isRunning_.store(kStateStopping);
    if (delegate_) delegate_->refreshBrowser();
    isWatchingForDBReady_.store(true);
    withVerifiedPassword([this](std::optional<std::string> password) {
        if (!password) {
            // Not stopped after all, unless the server went meanwhile.
            int expected = kStateStopping;
            isRunning_.compare_exchange_strong(expected, kStateRunning);
            isWatchingForDBReady_.store(false);
            if (delegate_) delegate_->refreshBrowser();
            return;
        }
        onEntryThread([this, link = netConnection_.get()](const MainStep&) {
            link->terminate();
            isWatchingForDBReady_.store(false);
        });
    });
    return true;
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
int DatabaseDescriptor::launcher(ManagerServices& services, const std::string& address, F&& operation) {
    std::unique_ptr<LauncherLink> link = services.launchers->open(address);
    if (!link) return kNoLauncher;
    return operation(*link) ? kDone : kRefused;
}

int DatabaseDescriptor::startRequest(ManagerServices& services, const std::string& name, const std::string& address,
                                     const std::string& password) {
    int result = launcher(services, address, [&](LauncherLink& link) {
        return link.startDatabase(name, password, services.callBack, services.ownHost);
    });
    // This one answers 0 for started, 1 for refused.
    if (result == kDone) return 0;
    if (result == kRefused) return 1;
    return kNoLauncher;
}

int DatabaseDescriptor::startDatabase(const std::string& password) {
    return startRequest(services_, databaseName_, hostIPAddress_, password);
}

int DatabaseDescriptor::duplicateDatabaseNamed(const std::string& newName, const std::string& password) {
    return launcher(services_, hostIPAddress_,
                    [&](LauncherLink& link) { return link.duplicateDatabase(databaseName_, newName, password); });
}

int DatabaseDescriptor::renameDatabaseNamed(const std::string& newName, const std::string& password) {
    return launcher(services_, hostIPAddress_,
                    [&](LauncherLink& link) { return link.renameDatabase(databaseName_, newName, password); });
}

int DatabaseDescriptor::moveDatabaseTo(const std::string& sourcePassword, const std::string& toHost,
                                       const std::string& destPassword) {
    std::string target = services_.addressOf(toHost);
    return launcher(services_, hostIPAddress_, [&](LauncherLink& link) {
        return link.moveDatabase(databaseName_, sourcePassword, target, destPassword);
    });
}

int DatabaseDescriptor::deleteDatabaseWith(const std::string& password) {
    return launcher(services_, hostIPAddress_, [&](LauncherLink& link) { return link.deleteDatabase(databaseName_, password); });
}

int DatabaseDescriptor::newDatabaseWith(const std::string& password) {
    return launcher(services_, hostIPAddress_,
                    [&](LauncherLink& link) { return link.newDatabase(databaseName_, password).has_value(); });
}

int DatabaseDescriptor::setAutoStart(bool flag) {
    std::optional<std::string> password = verifiedPasswordForHost(services_, hostName_);
    if (!password) return kRefused;
    int result = launcher(services_, hostIPAddress_,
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
    return askForHostPassword(services, host);
}

std::optional<std::string> DatabaseDescriptor::askForHostPassword(ManagerServices& services, const std::string& host) {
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
