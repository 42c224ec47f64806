// ServerObject: the kinds of server message, the notification queue and its
// one sender thread. Forms: docs/formats/server-messages.md.
//
// Any thread may make messages. The queue (the list of waiting batches, the
// batch being filled, the sending flag and the wake request) is touched only
// under msgLock. The sender sleeps on msgSignal until a wake is requested:
// at once by plain messages, by the eleventh waiting batch and by each
// housekeeping tick; a wake requested while it is busy is kept, not lost.
// It delivers with msgLock released, so queueing never waits for a console.
#include "core/ClientConn.h"
#include "core/Locks.h"
#include "core/Message.h"
#include "core/NotificationComm.h"
#include "core/Process.h"
#include "core/QVList.h"
#include "core/ServerMessagesInternal.h"
#include "core/ServerObject.h"
#include "core/Text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qv {

namespace {

constexpr int kSystemLogLevel = 2;
// Waiting batches that wake the sender without a plain message.
constexpr uint32_t kWakeBatches = 11;
// The most batches that wait (about 3 MB): past it the oldest batch is
// dropped and its items counted, so a slow console or a sender not yet
// running costs bounded memory however fast messages come.
constexpr uint32_t kMaxQueuedBatches = ServerObject::kMaxQueuedBatches;
constexpr size_t kChangeLineMax = 499;
constexpr int kDefaultAbortPause = 10;

struct MessageQueue {
    // Under msgLock. The list holds each batch's first reference.
    Ref<QVList> messageList;
    Message* currentMessage = nullptr;
    // Items of the batches dropped since the sender last took the list.
    uint64_t droppedMessages = 0;
    bool isSendingMessages = false;
    bool wakeRequested = false;

    std::once_flag senderStarted;
    std::atomic<bool> earIsDisabled{false};
    std::atomic<bool> netIsDisabled{false};
    std::atomic<int> abortPause{kDefaultAbortPause};
};

MessageQueue& queue() {
    static MessageQueue& q = *new MessageQueue;
    return q;
}

// A server message: prefix and text in one 2048-byte field, cut at 2047.
std::string compose(const char* format, const char* a, const char* b, const char* text) {
    char buffer[limits::kMessage + 1];
    if (b) {
        std::snprintf(buffer, sizeof buffer, format, a, b, text ? text : "");
    } else {
        std::snprintf(buffer, sizeof buffer, format, a, text ? text : "");
    }
    return buffer;
}

// The longest start of text whose item fits an empty batch once escaped.
std::string fitEmptyBatch(const char* text) {
    const size_t room = Message::kBufferSize - 6;  // canFit(n) on an empty batch
    size_t escaped = 0;
    size_t n = 0;
    for (; text[n]; ++n) {
        size_t w = (text[n] == '{' || text[n] == '}' || text[n] == '\\') ? 2 : 1;
        if (escaped + w > room) break;
        escaped += w;
    }
    return std::string(text, n);
}

// A batch holding one text, as every notification carries.
Ref<Message> singleBatch(const char* text) {
    Ref<Message> batch = make<Message>();
    if (!batch->setCStringValue(text)) batch->setCStringValue(fitEmptyBatch(text).c_str());
    return batch;
}

void queueText(const char* text, bool wake) {
    MessageQueue& q = queue();
    std::mutex& lock = ServerObject::msgLock();
    {
        std::lock_guard guard(lock);
        if (!q.messageList) q.messageList = make<QVList>();
        if (!q.currentMessage || !q.currentMessage->setCStringValue(text)) {
            if (q.messageList->count() >= kMaxQueuedBatches) {
                // The oldest is never the current batch (the bound is above 1).
                Ref<Message> oldest = Ref<Message>::adopt(static_cast<Message*>(q.messageList->removeObjectAt(0)));
                std::string item;
                while (oldest->nextString(item)) ++q.droppedMessages;
            }
            Ref<Message> batch = singleBatch(text);
            q.currentMessage = batch.get();
            q.messageList->addObject(batch.detach());
        }
        if (q.messageList->count() >= kWakeBatches) wake = true;
        if (wake) q.wakeRequested = true;
    }
    if (wake) ServerObject::msgSignal().notify_all();
}

void deliverNow(const char* text) {
    Ref<Message> batch = singleBatch(text);
    NotificationComm::sendNotificationToAll(batch->cstringValue());
}

// The line that stands in for dropped messages, ahead of what is left.
std::string droppedLine(uint64_t count) {
    return compose("&%s: %s messages dropped", ServerObject::databaseName(), nullptr, std::to_string(count).c_str());
}

void plainMessage(const char* text, bool toMessageLog) {
    std::string message = compose("&%s: %s", ServerObject::databaseName(), nullptr, text);
    if (toMessageLog) ServerObject::logMessage(message.c_str());
    XQ_syslog(kSystemLogLevel, message.c_str());
    queueText(message.c_str(), true);
}

} // namespace

namespace detail {

void postAbortMessage(const char* text) {
    std::string message = compose("&ABORT - %s: %s", ServerObject::databaseName(), nullptr, text);
    ServerObject::logMessage(message.c_str());
    // Sent outside msgLock: queueing goes on while the consoles are reached,
    // and each console is waited for only up to the reply limit.
    deliverNow(message.c_str());
}

} // namespace detail

namespace testhooks {
void setAbortPause(int seconds) { queue().abortPause.store(seconds < 0 ? 0 : seconds); }
} // namespace testhooks

void ServerObject::messageNotify(const char* text) { plainMessage(text, true); }

void ServerObject::messageNotifyNoLock(const char* text) { plainMessage(text, false); }

void ServerObject::messageNotify(const char* text, const char* type, ClientConn* conn) {
    const char* kind = type ? type : "";
    std::string message = compose("&%s:%s - %s", databaseName(), kind, text);
    logMessage(message.c_str());
    queueText(message.c_str(), false);
    if (conn) conn->setMessage((std::string(kind) + " - " + (text ? text : "")).c_str());
}

void ServerObject::messageAbort(const char* text) {
    detail::postAbortMessage(text);
    QV_sleep(queue().abortPause.load());
}

void ServerObject::changeAction(const char* action, const char* table, const char* vid, const char* field,
                                const char* value) {
    if (!isNormalOperation() || isEarDisabled()) return;
    // Joined by hand (every row change comes here): the bytes "%s\t%s..."
    // would give, cut at kChangeLineMax like it.
    char line[kChangeLineMax + 1];
    size_t n = 0;
    auto put = [&](const char* s) {
        if (!s) return;
        const size_t k = ::strnlen(s, kChangeLineMax - n);
        std::memcpy(line + n, s, k);
        n += k;
    };
    const char* parts[] = {action, table, serverIdentifier(), vid, field, value};
    for (size_t i = 0; i < std::size(parts); ++i) {
        if (i > 0) put("\t");
        put(parts[i]);
    }
    line[n] = '\0';
    queueText(line, false);
}

bool ServerObject::changesHeard() { return NotificationComm::hasClients(); }

void ServerObject::outgoingMessage(const char* text) { queueText(text ? text : "", false); }

void ServerObject::wakeMessageSender() {
    {
        std::lock_guard guard(msgLock());
        queue().wakeRequested = true;
    }
    msgSignal().notify_all();
}

void ServerObject::startMessageThread() {
    std::call_once(queue().senderStarted, [] { std::thread(&ServerObject::sendMessagesThread).detach(); });
}

void ServerObject::Notify(int, const char*, const char*) {
    startMessageThread();
    if (isNetDisabled()) messageNotify("Network services disabled.");
}

void ServerObject::sendMessagesThread() {
    MessageQueue& q = queue();
    for (;;) {
        Ref<QVList> taken;
        uint64_t dropped = 0;
        {
            std::unique_lock guard(msgLock());
            q.isSendingMessages = false;
            msgSignal().wait(guard, [&q] { return q.wakeRequested; });
            q.wakeRequested = false;
            if (q.messageList && q.messageList->count() > 0) {
                taken.swap(q.messageList);
                q.currentMessage = nullptr;
                dropped = std::exchange(q.droppedMessages, 0);
                q.isSendingMessages = true;
            }
        }
        if (!taken) continue;
        if (dropped > 0) {
            const std::string line = droppedLine(dropped);
            ServerObject::logMessage(line.c_str());
            deliverNow(line.c_str());
        }
        for (uint32_t i = 0; QVObject* o = taken->objectAt(i); ++i) {
            NotificationComm::sendNotificationToAll(static_cast<Message*>(o)->cstringValue());
            std::this_thread::yield();
        }
        FreeLock::lock();
        taken->freeObjects();
        taken.reset();
        FreeLock::unlock();
    }
}

bool ServerObject::isSendingMessages() {
    std::lock_guard guard(msgLock());
    return queue().isSendingMessages;
}

int ServerObject::queuedMessageBatches() {
    std::lock_guard guard(msgLock());
    const MessageQueue& q = queue();
    return q.messageList ? static_cast<int>(q.messageList->count()) : 0;
}

bool ServerObject::call_notificationPort(NotificationPort* port, const char* requesterGroup) {
    // Server messages name tables, users and statement texts: only an
    // administrator's console may hear them.
    if (!port || !requesterGroup || std::strcmp(requesterGroup, "admin") != 0) return false;
    return NotificationComm::newNotificationForPort(port) != nullptr;
}

void ServerObject::setEarDisabled(bool disabled) { queue().earIsDisabled.store(disabled); }
bool ServerObject::isEarDisabled() { return queue().earIsDisabled.load(); }
void ServerObject::setNetDisabled(bool disabled) { queue().netIsDisabled.store(disabled); }
bool ServerObject::isNetDisabled() { return queue().netIsDisabled.load(); }

} // namespace qv
