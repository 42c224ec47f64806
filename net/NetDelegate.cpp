/*
 * Gives each NetDelegate hook a default, so a delegate overrides only what it needs: unless
 * overridden, a request is answered nil on a task of its own and a lost link stays lost.
 * ThreadLock passes its mutex to the core lock functions.
 */
#include "net/NetDelegate.h"
#include "net/ThreadLock.h"
#include "net/Wire.h"

#include "core/Locks.h"

namespace qv {

void NetDelegate::startCommunication(NetConnection*) {}
std::optional<Dictionary> NetDelegate::deliverCommunication(const Dictionary&, NetConnection*) { return std::nullopt; }
void NetDelegate::endCommunication(NetConnection*) {}
NetDelegate::Service NetDelegate::serviceOf(const Dictionary&) { return Service::Later; }
void NetDelegate::cleanupAfterMessage() {}
bool NetDelegate::servesInOrder(const Dictionary&) { return false; }
bool NetDelegate::lazyreconnect() { return false; }
bool NetDelegate::reconnect() { return false; }
uint32_t NetDelegate::frameLimit() { return net::kMaxPayload; }

void ThreadLock::lock() { XQ_lock_mutex(m_); }
void ThreadLock::unlock() { XQ_unlock_mutex(m_); }

} // namespace qv
