// One row of the main window: one database on one host, and the state of
// its server as the application sees it. It is the only object that starts,
// stops and watches a server, and every change of the database directory is
// one launcher request sent from here.
//
// Threads: the state, the redisplay flag and the busy flag are atomics,
// written by the main thread, the entry's thread and the network's threads
// and read by the main thread's redisplay check. Everything else is touched
// on the main thread only. The entry's thread (one at a time: a connect and
// its readiness wait, or a stop's "call_terminate") is joined before the
// next starts and when the entry goes; what it changes beyond the atomics
// runs as a step posted back to the main thread, and a step posted by an
// entry that has gone meanwhile does nothing.
#pragma once

#include "manager/Alerts.h"
#include "manager/BackgroundWork.h"
#include "manager/ManagerPorts.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qv {

enum ServerState : int {
    kStateUndetermined = 0,
    kStateRunning = 1,
    kStateStarting = 2,
    kStateStopped = 3,
    kStateStopping = 4,
    kStateHostDown = 5,
};

// "flagRunning" ... for states 1 to 5, "" for 0.
const char* stateImageName(int state);

// Launcher operation result codes.
enum LauncherResult : int { kRefused = 0, kDone = 1, kNoLauncher = 2 };

// Host passwords the launchers accepted, for the life of the process. Kept
// in memory only; never printed.
class PasswordCache {
public:
    void setVerifiedPassword(const std::string& password, const std::string& host);
    std::string passwordForHost(const std::string& host) const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::string> passwords_;
};

// Called by the entries on the main thread (Part of the main window).
class EntryDelegate {
public:
    virtual ~EntryDelegate() = default;
    virtual void refreshBrowser() = 0;
    virtual void clearUnavailableHost(const std::string& host) = 0;
    virtual void hostUnavailable(const std::string& host) = 0;
};

// The services every entry uses; owned by the application, outlives the
// entries.
struct ManagerServices {
    LauncherOpener* launchers = nullptr;
    ServerLinkFactory* servers = nullptr;
    AlertSink* alerts = nullptr;
    HostPasswordPanel* panel = nullptr;
    Clock* clock = nullptr;
    PasswordCache* passwords = nullptr;
    std::function<void(const std::string&)> console;  // server messages, any thread
    std::function<std::string(const std::string&)> ipAddressForHost;
    std::string callBack;    // the start request's call-back text
    std::string ownHost;     // this host's address
    // Hands a step to the main thread's event loop (called on an entry's
    // thread, so thread-safe). Without one (tests of the rules, tools) an
    // entry's connects and stops run at once on the caller's thread.
    std::function<void(std::function<void()>)> postToMain;
    // Where the launcher requests of a start and a stop (the host-password
    // check, the start itself) run; at once on the caller's thread without
    // one. Its answers run on the main thread.
    BackgroundWork* work = nullptr;
    double readyTimeout = 10.0;    // the readiness wait
    double hostDownAfter = 8.0;    // a slower failed connect marks the host
    std::string addressOf(const std::string& host) const;
    // Sets the six services every entry needs.
    void wire(LauncherOpener& l, ServerLinkFactory& s, AlertSink& a, HostPasswordPanel& p, Clock& c,
              PasswordCache& cache) {
        launchers = &l;
        servers = &s;
        alerts = &a;
        panel = &p;
        clock = &c;
        passwords = &cache;
    }
};

class DatabaseDescriptor : public ServerEvents {
public:
    DatabaseDescriptor(ManagerServices& services, const std::string& name, const std::string& host);
    ~DatabaseDescriptor() override;
    DatabaseDescriptor(const DatabaseDescriptor&) = delete;
    DatabaseDescriptor& operator=(const DatabaseDescriptor&) = delete;

    void setDatabaseName(const std::string& name);
    void setHostName(const std::string& host);
    void setLogin(const std::string& login, const std::string& password);
    void setKey(const std::string& key) { itemKey_ = key; }
    const std::string& getKey() const { return itemKey_; }
    const std::string& getDatabaseName() const { return databaseName_; }
    const std::string& getHostName() const { return hostName_; }
    const std::string& getHostIPAddress() const { return hostIPAddress_; }
    const std::string& getLoginName() const { return loginName_; }
    const std::string& getPassword() const { return password_; }
    void initAutoStart(bool flag) { autoStartFlag_ = flag; }
    bool autoStart() const { return autoStartFlag_; }
    void setDelegate(EntryDelegate* delegate) { delegate_ = delegate; }
    int isDatabaseRunning() const { return isRunning_.load(); }
    void setState(int state) { isRunning_.store(state); }
    bool needsRedisplay() const { return needsRedisplay_.load(); }
    // Clears the redisplay flag and answers the state's image name.
    const char* getImage();

    // --- server control
    // Whether the server runs (or, without a poster, was just connected). A
    // connect that has to be tried runs with its readiness wait on the
    // entry's thread when the services post to the main thread (it then
    // answers false, and the state follows once known), at once otherwise.
    // done (may be empty) hears once, on the main thread, whether the server
    // runs or was connected.
    bool connectToDatabase(std::function<void(bool)> done = {});
    // Connects, or asks the launcher to start the server; done hears on the
    // main thread whether the server runs or is starting (false: not
    // started, after the alert).
    void startServer(std::function<void(bool)> done);
    // Once the host password is known, sends "call_terminate" (on the
    // entry's thread when the services post); false when the server is not
    // running (nothing is asked then).
    bool stopServer();
    void clearHostNotActive() { isRunning_.store(kStateUndetermined); }
    void hostNotActive();
    // Waits for the entry's thread (tests and shutdown).
    void joinWatcher();
    // Whether the entry's thread is connecting, waiting for readiness or
    // stopping.
    bool busy() const { return isWatchingForDBReady_.load(); }

    // --- launcher operations (result codes above)
    int startDatabase(const std::string& password);
    // The start request alone (any thread: it touches no entry).
    static int startRequest(ManagerServices& services, const std::string& name, const std::string& address,
                            const std::string& password);
    int duplicateDatabaseNamed(const std::string& newName, const std::string& password);
    int renameDatabaseNamed(const std::string& newName, const std::string& password);
    int moveDatabaseTo(const std::string& sourcePassword, const std::string& toHost, const std::string& destPassword);
    int deleteDatabaseWith(const std::string& password);
    int newDatabaseWith(const std::string& password);
    // The user's operations below send their launcher requests on the
    // services' work; the host-password panel and the alerts stay on the
    // main thread, and done (may be empty) hears the result there. An
    // entry that went meanwhile answers nothing. While one runs the entry
    // refuses another (answer 0, nothing sent).
    using Answer = std::function<void(int)>;
    using PasswordAnswer = std::function<void(std::optional<std::string>)>;
    void setAutoStart(bool flag, Answer done = {});

    // --- the user's operations (answer 1 done, 0 not)
    // done hears the copy's name, or nothing when it was not made.
    void duplicateDatabase(std::function<void(std::optional<std::string>)> done);
    void renameDatabaseTo(const std::string& newName, Answer done = {});
    void moveDatabaseToHost(const std::string& newHost, Answer done = {});
    void deleteDatabase(Answer done = {});
    void newDatabase(const std::string& name, const std::string& host, Answer done = {});
    // A directory change is under way (main thread).
    bool changing() const { return changing_; }

    // --- class side: host passwords
    // Runs a launcher request (job, touching nothing but copies) and then its
    // answer on the main thread.
    using Requester = std::function<void(std::function<int()> job, Answer answer)>;
    // The cached password when the launcher accepts it, else the panel loop:
    // the panel asks on the main thread, each typed password is checked
    // through requester. then hears the accepted password or nothing.
    static void verifiedPasswordForHost(ManagerServices& services, const std::string& host,
                                        const Requester& requester, PasswordAnswer then);
    static void askForHostPassword(ManagerServices& services, const std::string& host, const Requester& requester,
                                   PasswordAnswer then);
    // The same with every request at once on the caller's thread.
    static std::optional<std::string> verifiedPasswordForHost(ManagerServices& services, const std::string& host);
    static std::optional<std::string> askForHostPassword(ManagerServices& services, const std::string& host);
    static int checkPassword(ManagerServices& services, const std::string& password, const std::string& host);
    static int setPassword(ManagerServices& services, const std::string& password, const std::string& host,
                           const std::string& oldPassword);

    // --- server events
    void serverMessage(const std::string& text) override;
    void serverClosed() override;

private:
    template <class F>
    static int launcher(ManagerServices& services, const std::string& address, F&& operation);
    // Runs job (which touches no member: it works on copies) on the
    // services' work and then answer on the main thread, unless the entry
    // went meanwhile.
    template <class R>
    void request(std::function<R()> job, std::function<void(R)> answer);
    // verifiedPasswordForHost with every password check a request.
    void withVerifiedPassword(const std::string& host, PasswordAnswer then);
    // One launcher request to address on the work (operation works on
    // copies), its result code answered on the main thread.
    void launcherRequest(const std::string& address, std::function<bool(LauncherLink&)> operation, Answer answer);
    // The autostart mark off around operation and back after it: always,
    // or (restoreOnlyIfNotDone) only when it answered other than 1.
    void withoutAutoStart(std::function<void(Answer)> operation, bool restoreOnlyIfNotDone, Answer done);
    void sendAutoStart(bool flag, Answer done);
    // Marks a directory change under way; the answer it gives clears it.
    // Empty when one runs already (done has heard 0 then).
    Answer beginChange(Answer done);
    void watchForDatabaseReady(ServerLink* link, const std::string& login, const std::string& password);
    // Runs work on the entry's thread (after the previous one ended); the
    // steps it hands to its MainStep run on the main thread. Without a
    // poster all of it runs at once on this thread.
    using MainStep = std::function<void(std::function<void()>)>;
    void onEntryThread(std::function<void(const MainStep&)> work);
    void startAfterConnect(bool connected, const std::function<void(bool)>& done);
    // The launcher answer 2 of a user operation.
    int reportNoLauncher(int result);

    ManagerServices& services_;
    std::unique_ptr<ServerLink> netConnection_;
    std::string databaseName_;
    std::string hostName_;
    std::string hostIPAddress_;
    std::string loginName_;
    std::string password_;
    std::string itemKey_;
    bool autoStartFlag_ = false;
    bool changing_ = false;  // main thread only
    std::atomic<int> isRunning_{kStateUndetermined};
    std::atomic<bool> needsRedisplay_{false};
    // The entry's thread is at work (connect, readiness wait or stop).
    std::atomic<bool> isWatchingForDBReady_{false};
    EntryDelegate* delegate_ = nullptr;
    std::thread watcher_;
    // Read and written on the main thread only: false once the entry goes,
    // so its posted steps do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qv
