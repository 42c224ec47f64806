/*
 * Controls one database server: connects to it, starts and stops it, and asks a host's launcher to
 * create, copy, rename, move or delete it. Blocking calls leave the main thread in two ways:
 * onEntryThread() runs connects, readiness waits and stops on the entry's own thread, and
 * request() hands launcher jobs to a shared worker. Answers return to the main thread, guarded by
 * alive_ in case the entry has gone. Operations such as rename and delete take the changing_ mark
 * in beginChange(), get a host password, send the request, then update the entry and answer.
 */
#include "manager/DatabaseDescriptor.h"

namespace qv {

namespace {
// Longer logins and passwords are cut without notice: setLogin() keeps the first 29 characters of
// a 35-character name.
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

// Returns a copy made under the lock. An unknown host and a stored empty password both answer an
// empty string, which verifiedPasswordForHost() tries like any other.
std::string PasswordCache::passwordForHost(const std::string& host) const {
    std::lock_guard guard(lock_);
    auto it = passwords_.find(host);
    return it == passwords_.end() ? std::string() : it->second;
}

// Falls back to the host name itself when there is no resolver or it answers nothing, so connects
// and launcher calls do not get an empty address in its place.
std::string ManagerServices::addressOf(const std::string& host) const {
    std::string address = ipAddressForHost ? ipAddressForHost(host) : std::string();
    return address.empty() ? host : address;
}

// The services are kept by reference and also reach the worker's jobs as a pointer, so they must
// outlive the entry and those jobs. setHostName() resolves the address and sets the state to
// undetermined.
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
    // The thread uses this entry's members and a raw pointer to the link, so it has to end before
    // they are destroyed.
    joinWatcher();
}

// Assigning to a std::thread that is still joinable ends the program, so onEntryThread() calls
// this before it starts a new one.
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
    // Cleared before the state is read: serverClosed() stores the state first and the flag second,
    // so a change that comes in between sets the flag again and is not lost.
    needsRedisplay_.store(false);
    return stateImageName(isRunning_.load());
}

void DatabaseDescriptor::hostNotActive() {
    isRunning_.store(kStateHostDown);
    if (delegate_) delegate_->refreshBrowser();
}

// ------------------------------------------------------------ server control

void DatabaseDescriptor::onEntryThread(std::function<void(const MainStep&)> work) {
    // One thread at a time per entry: a call blocks here until the earlier work has ended.
    joinWatcher();
    if (!services_.postToMain) {
        work([](std::function<void()> step) { step(); });
        return;
    }
    // The shared pointer is captured by value, so the flag itself outlives the entry and a late
    // step can still read it.
    MainStep toMain = [alive = alive_, post = services_.postToMain](std::function<void()> step) {
        // alive is read on the main thread only: the entry may be gone.
        post([alive, step = std::move(step)] {
            if (*alive) step();
        });
    };
    watcher_ = std::thread([work = std::move(work), toMain = std::move(toMain)] { work(toMain); });
}

// The return value says whether the connect had succeeded by the time this returned. With a thread
// it may still be under way then, so callers that need the outcome use done.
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
    // Name, address and login are copied in, so a rename or new login on the main thread does not
    // race with the connect.
    onEntryThread([this, link = netConnection_.get(), database = databaseName_, address = hostIPAddress_, login,
                   password = password_, done = std::move(done), connected](const MainStep& toMain) {
        double began = services_.clock->now();
        if (link->connect(database, address, this)) {
            connected->store(true);
            // Connected is not yet ready: the state stays starting until watchForDatabaseReady()
            // has its answer, although done(true) is already sent off before that.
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
        // A slow failure is taken as a host that is down; a quick one leaves the state alone. With
        // hostDownAfter at 5, a failure after 8 marks the host down and one after 1 does not.
        bool slow = services_.clock->now() - began > services_.hostDownAfter;
        if (slow) isRunning_.store(kStateHostDown);
        // Cleared before done(false) goes out, because connectToDatabase() would refuse a new
        // attempt made from done while the flag is set.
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

// Runs on the entry's thread and may block for readyTimeout. Any answer but "succeed", a missing
// one included, closes the link; isRunning_ is not changed here in that case.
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

// Connects first, so a server that is already up is not launched a second time.
void DatabaseDescriptor::startServer(std::function<void(bool)> done) {
    connectToDatabase([this, done = std::move(done)](bool running) { startAfterConnect(running, done); });
}

// The job must not touch the entry, which may be gone by the time the worker reaches it, so
// callers copy name, address and password into it. The answer may use the entry, because alive is
// checked first.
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
    // The worker gets a copy of run, so the job is still whole when it is turned down. Run here,
    // it blocks the calling thread until it is answered.
    if (!services_.work || !services_.work->run(run)) here.run(run);
}

// Binds the password check to this entry: its requests go through request(), so the chain ends
// silently when the entry is removed.
void DatabaseDescriptor::withVerifiedPassword(const std::string& host, PasswordAnswer then) {
    verifiedPasswordForHost(
        services_, host, [this](std::function<int()> job, Answer answer) { request<int>(std::move(job), std::move(answer)); },
        std::move(then));
}

void DatabaseDescriptor::launcherRequest(const std::string& address, std::function<bool(LauncherLink&)> operation,
                                         Answer answer) {
    request<int>([services = &services_, address, operation = std::move(operation)] {
        return launcher(*services, address, operation);
    }, std::move(answer));
}

// done(true) means connected or accepted by the launcher, not ready for use. A refused start, a
// missing password and a missing launcher end in done(false), the last with an alert.
void DatabaseDescriptor::startAfterConnect(bool running, const std::function<void(bool)>& done) {
    if (running) return done(true);
    withVerifiedPassword(hostName_, [this, done](std::optional<std::string> password) {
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

// Answers true once the stop has begun, not when the server is gone; serverClosed() is what sets
// the stopped state.
bool DatabaseDescriptor::stopServer() {
    if (isRunning_.load() != kStateRunning || !netConnection_ || isWatchingForDBReady_.load()) return false;
    // Stopping at once, before the password check and the request: the
    // connection check leaves the entry alone meanwhile, and the server may
    // close the connection (stopped) before "call_terminate" answers.
    isRunning_.store(kStateStopping);
    if (delegate_) delegate_->refreshBrowser();
    isWatchingForDBReady_.store(true);
    withVerifiedPassword(hostName_, [this](std::optional<std::string> password) {
        if (!password) {
            // Not stopped after all, unless the server went meanwhile.
            int expected = kStateStopping;
            isRunning_.compare_exchange_strong(expected, kStateRunning);
            isWatchingForDBReady_.store(false);
            if (delegate_) delegate_->refreshBrowser();
            return;
        }
        // The request runs on the entry's thread, so the windows need not wait for it.
        // isWatchingForDBReady_ stays set until it returns, which holds off a new connect or stop.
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

// Works with two atomics alone and leaves the delegate out, so it needs no step on the main
// thread; the redisplay flag carries the news that the image is out of date.
void DatabaseDescriptor::serverClosed() {
    isRunning_.store(kStateStopped);
    needsRedisplay_.store(true);
}

// ------------------------------------------------------------ launcher operations

template <class F>
int DatabaseDescriptor::launcher(ManagerServices& services, const std::string& address, F&& operation) {
    // Opens a link for this one operation and drops it on return. The three answers keep a
    // launcher that could not be reached (kNoLauncher) apart from one that said no (kRefused),
    // since the alerts differ.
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

// This call and those down to newDatabaseWith() block the calling thread, pass the password on as
// given and show no alert. They do not update the entry either: after renameDatabaseNamed()
// databaseName_ is still the old name, unlike after a successful renameDatabaseTo().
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

// Takes no changing_ mark, so that it can run inside a rename, move or delete that already holds
// it. done is called without a check and must not be empty.
void DatabaseDescriptor::sendAutoStart(bool flag, Answer done) {
    withVerifiedPassword(hostName_, [this, flag, done](std::optional<std::string> password) {
        if (!password) return done(kRefused);
        launcherRequest(hostIPAddress_,
                        [flag, name = databaseName_, password = *password](LauncherLink& link) {
                            return link.setAutoStart(flag, name, password);
                        },
                        [this, flag, done](int result) {
                            if (result == kDone) autoStartFlag_ = flag;
                            done(result);
                        });
    });
}

void DatabaseDescriptor::setAutoStart(bool flag, Answer done) {
    if (Answer finish = beginChange(std::move(done))) sendAutoStart(flag, finish);
}

int DatabaseDescriptor::reportNoLauncher(int result) {
    if (result == kNoLauncher) services_.alerts->show(AlertId::LauncherNotRunningAbort);
    return result;
}

// ------------------------------------------------------------ user operations

DatabaseDescriptor::Answer DatabaseDescriptor::beginChange(Answer done) {
    // One change at a time per entry: a second request while one waits for a password or launcher
    // gets 0 at once and an empty Answer, which the callers test.
    if (changing_) {
        if (done) done(0);
        return {};
    }
    changing_ = true;
    // Runs last in every chain: done may remove this entry.
    return [this, done = std::move(done)](int result) {
        // Cleared before done runs, so done can start the next change on this entry.
        changing_ = false;
        if (done) done(result);
    };
}

// Clears the autostart mark, runs the operation and sets the mark again. For a delete
// (restoreOnlyIfNotDone true) result 1 skips the last step, as nothing is left to start, while
// result 0 puts the mark back. A rename or move passes false and asks for the mark again in both
// cases.
void DatabaseDescriptor::withoutAutoStart(std::function<void(Answer)> operation, bool restoreOnlyIfNotDone,
                                          Answer done) {
    if (!autoStartFlag_) return operation(std::move(done));
    // The mark's own answers are not the operation's: a mark that could not
    // be changed leaves the operation to go on (or end) as it would.
    sendAutoStart(false, [this, operation, restoreOnlyIfNotDone, done](int) {
        operation([this, restoreOnlyIfNotDone, done](int result) {
            if (restoreOnlyIfNotDone && result == 1) return done(result);
            // sendAutoStart() reads the entry's name and host when it runs, so the operation must
            // have stored new ones before it answers. After a rename from a to b the mark is set
            // for b.
            sendAutoStart(true, [done, result](int) { done(result); });
        });
    });
}

void DatabaseDescriptor::duplicateDatabase(std::function<void(std::optional<std::string>)> done) {
    // The copy's name is fixed before the request: sales becomes CopyOfsales. The request and the
    // final answer share it.
    auto named = std::make_shared<std::string>("CopyOf" + databaseName_);
    Answer finish = beginChange([done, named](int result) {
        if (done) done(result == kDone ? std::optional<std::string>(*named) : std::nullopt);
    });
    if (!finish) return;
    withVerifiedPassword(hostName_, [this, named, finish](std::optional<std::string> password) {
        if (!password) return finish(0);
        launcherRequest(hostIPAddress_,
                        [name = databaseName_, newName = *named, password = *password](LauncherLink& link) {
                            return link.duplicateDatabase(name, newName, password);
                        },
                        [this, finish](int result) { finish(reportNoLauncher(result)); });
    });
}

void DatabaseDescriptor::renameDatabaseTo(const std::string& newName, Answer done) {
    Answer finish = beginChange(std::move(done));
    if (!finish) return;
    withVerifiedPassword(hostName_, [this, newName, finish](std::optional<std::string> password) {
        if (!password) return finish(0);
        // The mark goes back whatever the launcher answered: a refused
        // rename leaves the database where it was, autostarted as before.
        withoutAutoStart(
            [this, newName, password = *password](Answer sent) {
                launcherRequest(hostIPAddress_,
                                [name = databaseName_, newName, password](LauncherLink& link) {
                                    return link.renameDatabase(name, newName, password);
                                },
                                [this, newName, sent](int result) {
                                    reportNoLauncher(result);
                                    // Stored before sent() is called, because withoutAutoStart()
                                    // then sets the mark under the current name.
                                    if (result == kDone) setDatabaseName(newName);
                                    else if (result == kRefused) services_.alerts->show(AlertId::RenameRefused);
                                    sent(result == kDone ? 1 : 0);
                                });
            },
            false, finish);
    });
}

void DatabaseDescriptor::moveDatabaseToHost(const std::string& newHost, Answer done) {
    if (newHost == hostName_) {
        if (done) done(0);
        return;
    }
    Answer finish = beginChange(std::move(done));
    if (!finish) return;
    withVerifiedPassword(hostName_, [this, newHost, finish](std::optional<std::string> source) {
        if (!source) return finish(0);
        // Both passwords are collected before anything changes, so cancelling the second leaves
        // the database and its autostart mark as they were.
        withVerifiedPassword(newHost, [this, newHost, source = *source, finish](std::optional<std::string> dest) {
            if (!dest) return finish(0);
            withoutAutoStart(
                [this, newHost, source, dest = *dest](Answer sent) {
                    launcherRequest(hostIPAddress_,
                                    [name = databaseName_, source, target = services_.addressOf(newHost),
                                     dest](LauncherLink& link) {
                                        return link.moveDatabase(name, source, target, dest);
                                    },
                                    [this, newHost, sent](int result) {
                                        reportNoLauncher(result);
                                        // From here on the entry points at the new host, so the
                                        // mark that withoutAutoStart() sets goes to the launcher
                                        // there.
                                        if (result == kDone) setHostName(newHost);
                                        else if (result == kRefused) services_.alerts->show(AlertId::MoveRefused);
                                        sent(result == kDone ? 1 : 0);
                                    });
                },
                false, finish);
        });
    });
}

void DatabaseDescriptor::deleteDatabase(Answer done) {
    Answer finish = beginChange(std::move(done));
    if (!finish) return;
    withVerifiedPassword(hostName_, [this, finish](std::optional<std::string> password) {
        if (!password) return finish(0);
        // A database still there keeps its place on the autostart list.
        withoutAutoStart(
            [this, password = *password](Answer sent) {
                launcherRequest(hostIPAddress_,
                                [name = databaseName_, password](LauncherLink& link) {
                                    return link.deleteDatabase(name, password);
                                },
                                [this, sent](int result) {
                                    reportNoLauncher(result);
                                    if (result == kRefused) services_.alerts->show(AlertId::DeleteRefused);
                                    sent(result == kDone ? 1 : 0);
                                });
            },
            true, finish);
    });
}

void DatabaseDescriptor::newDatabase(const std::string& name, const std::string& host, Answer done) {
    Answer finish = beginChange(std::move(done));
    if (!finish) return;
    withVerifiedPassword(host, [this, name, host, finish](std::optional<std::string> password) {
        if (!password) return finish(0);
        // Changed after a password has been obtained, so a cancelled prompt leaves the entry
        // alone. It must also precede the request, which reads hostIPAddress_.
        setHostName(host);
        databaseName_ = name;
        launcherRequest(hostIPAddress_,
                        [name, password = *password](LauncherLink& link) {
                            return link.newDatabase(name, password).has_value();
                        },
                        [this, finish](int result) {
                            reportNoLauncher(result);
                            if (result == kRefused) services_.alerts->show(AlertId::NewDatabaseRefused);
                            if (result != kDone) return finish(0);
                            // With no stored login the next connect goes in as "admin".
                            loginName_.clear();
                            password_.clear();
                            isRunning_.store(kStateUndetermined);
                            finish(1);
                        });
    });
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

// Tries the cached password first, an empty one included, and asks the user if the launcher
// refuses it. The requester decides where the check runs: on the worker through request(), or at
// once through requestHere().
void DatabaseDescriptor::verifiedPasswordForHost(ManagerServices& services, const std::string& host,
                                                 const Requester& requester, PasswordAnswer then) {
    ManagerServices* at = &services;
    std::string cached = services.passwords->passwordForHost(host);
    requester([at, cached, host] { return checkPassword(*at, cached, host); },
              [at, cached, host, requester, then](int checked) {
                  // A missing launcher also passes on the cached password: the operation that
                  // follows can find the launcher missing itself, and the user is not asked for a
                  // password that nothing can check.
                  if (checked != kRefused) return then(cached);
                  askForHostPassword(*at, host, requester, then);
              });
}

// Asks again after each refusal until the password is right, the user cancels or no launcher
// answers; the last two give nullopt.
void DatabaseDescriptor::askForHostPassword(ManagerServices& services, const std::string& host,
                                            const Requester& requester, PasswordAnswer then) {
    std::optional<std::string> typed = services.panel->ask(host);
    if (!typed) return then(std::nullopt);
    ManagerServices* at = &services;
    requester([at, password = *typed, host] { return checkPassword(*at, password, host); },
              [at, typed = *typed, host, requester, then](int checked) {
                  switch (checked) {
                  case kDone:
                      at->passwords->setVerifiedPassword(typed, host);
                      return then(typed);
                  case kNoLauncher:
                      at->alerts->show(AlertId::LauncherNotRunningAlert);
                      return then(std::nullopt);
                  default:
                      at->alerts->show(AlertId::IncorrectHostPassword);
                      askForHostPassword(*at, host, requester, then);
                  }
              });
}

namespace {

// Runs job and answer before it returns. The two wrappers below depend on that: they read got
// right after the call, and their lambda holds a reference to that local.
void requestHere(std::function<int()> job, const std::function<void(int)>& answer) { answer(job()); }

} // namespace

std::optional<std::string> DatabaseDescriptor::verifiedPasswordForHost(ManagerServices& services,
                                                                      const std::string& host) {
    std::optional<std::string> got;
    verifiedPasswordForHost(services, host, requestHere, [&got](std::optional<std::string> p) { got = std::move(p); });
    return got;
}

std::optional<std::string> DatabaseDescriptor::askForHostPassword(ManagerServices& services, const std::string& host) {
    std::optional<std::string> got;
    askForHostPassword(services, host, requestHere, [&got](std::optional<std::string> p) { got = std::move(p); });
    return got;
}

} // namespace qv
