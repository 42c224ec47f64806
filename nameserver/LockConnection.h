// The name server's host-wide named lock: a Unix-domain socket in the
// abstract namespace, named after the installation directory
// (docs/formats/nameserver.md). Holding it means "a name server of this
// installation runs here"; it goes with the process that holds it, however
// that process ends. It also answers the one question other programs may
// ask of it, the name server's address.
#pragma once

#include <functional>
#include <string>

namespace qv {

class LockConnection {
public:
    // The lock's name for the installation directory of this process.
    static std::string lockName();
    // YES when some process holds the lock.
    static bool exists(const std::string& name);
    // Takes the lock and answers its questions on a thread of its own, with
    // address() giving the answer, for the life of the process. NO when the
    // lock is held already.
    static bool hold(const std::string& name, std::function<std::string()> address);
    // Asks the holder for the name server's address; "" when none answers.
    static std::string askAddress(const std::string& name);
};

} // namespace qv
