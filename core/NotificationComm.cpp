/*
 * Keeps one list of clients for the whole process and delivers a text to them one after another. A
 * new client is connected to its port and appended; sendNotificationToAll walks the list under its
 * lock, gathers the clients that gave no reply, takes them out and releases them once the lock is
 * free. The destructor takes the same lock to unlist the client, so a last reference must not be
 * given up while the lock is held. An atomic copy of the count lets hasClients answer without
 * waiting for a pass.
 */
#include "core/NotificationComm.h"
#include "core/QVList.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv {

namespace {

struct ClientList {
    std::mutex notificationCommLock;
    // The clients in registration order; the list holds each client's first
    // reference and gives it back when the client is dropped.
    Ref<QVList> notificationCommList;
    // The list's count, written under the lock after every change of it.
    std::atomic<uint32_t> listed{0};
    std::atomic<int64_t> replyLimitMs{NotificationComm::kDefaultReplyLimit.count()};
};

ClientList& clients() {
    // Made on first use and never destroyed, so a client that goes away while the process exits
    // still finds the lock and the list.
    static ClientList& list = *new ClientList;
    return list;
}

// Under notificationCommLock, after the list changed.
void noteCount(ClientList& c) { c.listed.store(c.notificationCommList ? c.notificationCommList->count() : 0); }

// A reply without "result", or with another text in it, makes the pass fail but keeps the client;
// a missing reply is what drops it.
bool succeeded(const std::optional<Dictionary>& reply) {
    if (!reply) return false;
    const std::string* result = reply->text("result");
    return result && *result == "succeed";
}

} // namespace

NotificationComm* NotificationComm::newNotificationForPort(NotificationPort* port) {
    if (!port) return nullptr;
    ClientList& c = clients();
    std::lock_guard guard(c.notificationCommLock);
    Ref<NotificationComm> client = make<NotificationComm>();
    client->connectToPort(port);
    // Gives up the first reference without releasing it, since from here on it belongs to the
    // list.
    NotificationComm* made = client.detach();
    newConnectionCreated(made);
    return made;
}

// The caller must hold notificationCommLock, which is not taken here.
void NotificationComm::newConnectionCreated(NotificationComm* client) {
    ClientList& c = clients();
    if (!c.notificationCommList) c.notificationCommList = make<QVList>();
    c.notificationCommList->addObject(client);
    noteCount(c);
}

bool NotificationComm::sendNotificationToAll(const char* text) {
    ClientList& c = clients();
    bool allSucceeded = true;
    std::vector<NotificationComm*> dropped;
    {
        std::lock_guard guard(c.notificationCommLock);
        if (!c.notificationCommList) return true;
        QVList& list = *c.notificationCommList;
        for (uint32_t i = 0; QVObject* o = list.objectAt(i); ++i) {
            auto* client = static_cast<NotificationComm*>(o);
            std::optional<Dictionary> reply = client->sendNotification(text);
            if (!reply) {
                // Removal waits until the walk is over, because taking an entry out now would
                // shift the later ones and skip a client. With three clients and a silent second
                // one, the third still gets the text and the answer is false.
                dropped.push_back(client);
                allSucceeded = false;
            } else if (!succeeded(reply)) {
                allSucceeded = false;
            }
        }
        for (NotificationComm* client : dropped) list.removeListObject(client);
        noteCount(c);
    }
    // Outside the lock: a client's release takes it out of the list again,
    // which must not wait for a lock this thread holds.
    for (NotificationComm* client : dropped) client->release();
    return allSucceeded;
}

void NotificationComm::removeConnectionObject(NotificationComm* client) {
    ClientList& c = clients();
    std::lock_guard guard(c.notificationCommLock);
    if (c.notificationCommList) c.notificationCommList->removeListObject(client);
    noteCount(c);
}

bool NotificationComm::hasClients() noexcept { return clients().listed.load(std::memory_order_relaxed) != 0; }

int NotificationComm::clientCount() {
    ClientList& c = clients();
    std::lock_guard guard(c.notificationCommLock);
    return c.notificationCommList ? static_cast<int>(c.notificationCommList->count()) : 0;
}

void NotificationComm::setReplyLimit(std::chrono::milliseconds limit) {
    clients().replyLimitMs.store(limit.count());
}

NotificationComm::~NotificationComm() { removeConnectionObject(this); }

void NotificationComm::connectToPort(NotificationPort* port) { clientConnection_ = Ref<NotificationPort>::retaining(port); }

// A client without a port answers nothing, so a pass drops it like a silent one. The limit is read
// for each send, so a new limit applies from the next send on, even within a pass.
std::optional<Dictionary> NotificationComm::sendNotification(const char* text) {
    if (!clientConnection_) return std::nullopt;
    std::string_view bytes(text ? text : "");
    return clientConnection_->sendData(bytes, "notification",
                                       std::chrono::milliseconds(clients().replyLimitMs.load()));
}

} // namespace qv
