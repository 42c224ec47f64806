// ServerObject: the server-wide locks, identity, start-up flags, the
// distributed seed and the settings store.
#include "core/ServerObject.h"
#include "core/ClientConn.h"
#include "core/Files.h"
#include "core/Process.h"
#include "core/ServerState.h"
#include "core/Text.h"

#include <atomic>
#include <cstring>

namespace qv {

ServerState& serverState() {
    static ServerState& state = *new ServerState;
    return state;
}

std::mutex& ServerObject::operationTickLock() { return serverState().operationTickLock; }
std::mutex& ServerObject::tableListLock() { return serverState().tableListLock; }
std::mutex& ServerObject::controlLock() { return serverState().controlLock; }
std::mutex& ServerObject::viewLock() { return serverState().viewLock; }
std::mutex& ServerObject::logLock() { return serverState().logLock; }
std::mutex& ServerObject::msgLock() { return serverState().msgLock; }
std::mutex& ServerObject::deleteBlobLock() { return serverState().deleteBlobLock; }
std::condition_variable& ServerObject::msgSignal() { return serverState().msgSignal; }
std::condition_variable& ServerObject::controlSignal() { return serverState().controlSignal; }

void ServerObject::initAction() {
    ServerState& s = serverState();
    // Called for its effect alone: it makes the list during the start-up, and the returned pointer
    // is not needed.
    connectionList();
    QV_hostName(currentHost_, sizeof currentHost_);
    s.serverID.store(QV_processID());
}

ServerObject* ServerObject::globalObject() { return serverState().globalObject.load(); }
void ServerObject::setGlobalObject(ServerObject* server) { serverState().globalObject.store(server); }

const char* ServerObject::databaseName() { return serverState().databaseName; }
void ServerObject::setDatabaseName(const char* name) {
    ServerState& s = serverState();
    // A null name is stored as the empty text. The buffer is a plain array whose address
    // databaseName() hands out, so it has to be set before other threads read it.
    copyLimited(s.databaseName, sizeof s.databaseName, name ? name : "");
}

const char* ServerObject::serverIdentifier() { return serverState().serverID.load(); }

bool ServerObject::isNormalOperation() { return serverState().normalOperation.load(); }
void ServerObject::setNormalOperation(bool on) { serverState().normalOperation.store(on); }

void ServerObject::setTrainIndex(bool on) { serverState().trainIndexFlag.store(on); }
bool ServerObject::trainIndex() { return serverState().trainIndexFlag.load(); }

bool ServerObject::checkDistributedFile(const char* path) {
    static constexpr char kSeeds[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    FILE* in = QV_fopen(path, "r");
    if (!in) return false;
    int first = QV_fgetc(in);
    QV_fclose(in);
    // A zero byte is refused along with end of file, because strchr also matches the terminating
    // NUL of kSeeds and would give it position 62.
    if (first <= 0) return false;
    const char* at = std::strchr(kSeeds, first);
    if (!at) return false;
    ServerState& s = serverState();
    // The letter is stored before the flag, so a thread that sees isDistributed() true also finds
    // the letter set; the seed follows last. A file starting with 'c' gives -2, '0' gives -26, 'A'
    // -36 and 'Z' -61, while 'a' gives 0, the value the seed also has at process start.
    s.distributedChar.store(static_cast<char>(first));
    s.distributedIds.store(true);
    s.clientServerId.store(-static_cast<int32_t>(at - kSeeds));
    return true;
}

bool ServerObject::isDistributed() { return serverState().distributedIds.load(); }
char ServerObject::distributedChar() { return serverState().distributedChar.load(); }
void ServerObject::setServerID(int32_t id) { serverState().clientServerId.store(id); }
int32_t ServerObject::serverID() { return serverState().clientServerId.load(); }

XQDefaults* ServerObject::defaultObject() {
    ServerState& s = serverState();
    // Threads that arrive during the first call wait here until readDefaults has finished, so none
    // gets a store that is still unread. The state keeps the reference; callers get a borrowed
    // pointer.
    std::call_once(s.defaultObjectMade, [&s] {
        s.defaultObject = make<XQDefaults>();
        s.defaultObject->readDefaults();
    });
    return s.defaultObject.get();
}

void ServerObject::willFreeClientConnection(ClientConn* conn) {
    // controlLock is not recursive, so a caller that already holds it must not come here.
    std::lock_guard guard(controlLock());
    connectionList()->removeListObject(conn);
}

namespace {
std::atomic<ServerObject::ExecutorReturn> executorReturn{nullptr};
} // namespace

void ServerObject::setExecutorReturn(ExecutorReturn giveBack) { executorReturn.store(giveBack); }

void ServerObject::freeExecutor(QVObject* executor) {
    // The pointer is loaded once, so the test and the call use the same function even when
    // setExecutorReturn replaces it in between.
    if (ExecutorReturn giveBack = executorReturn.load(); giveBack && executor) giveBack(executor);
}

} // namespace qv
