// The settings stores: "QvDefaults" (an archived dictionary, read straight
// from the file) and "database.defaults" (pairs of lines). The first byte
// picks the store. A database store that was read writes back what it read
// and reads it again unchanged.
#include "core/HostSettings.h"
#include "core/SrvDefaults.h"
#include "core/XQDefaults.h"
#include "fuzz/FuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes = qvfuzz::bytesOf(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        qvfuzz::writeFile(qvfuzz::root() + "/QvDefaults", bytes);
        qv::Ref<qv::SrvDefaults> store = qv::SrvDefaults::newDirectLoad();
        const qv::HostSettings s = qv::HostSettings::read(*store);
        QV_FUZZ_CHECK(s.executors >= 1 && s.executors <= qv::HostSettings::kMaxExecutors);
        QV_FUZZ_CHECK(s.sortChars.size() == s.sortCharsCaps.size());
        (void)s.externalLogPath("store");
        return 0;
    }
    const std::string path = qvfuzz::workDirectory() + "/database.defaults";
    qvfuzz::writeFile(path, bytes);
    qv::XQDefaults first(path);
    first.readDefaults();
    const uint32_t pairs = first.count();
    const bool set = first.setDefault("orders.BufferedPages", "80");
    QV_FUZZ_CHECK(first.writeDefaults());
    qv::XQDefaults second(path);
    second.readDefaults();
    QV_FUZZ_CHECK(second.count() == first.count());
    QV_FUZZ_CHECK(second.count() >= pairs);
    if (set) {
        const char* v = second.getDefault("orders.BufferedPages");
        QV_FUZZ_CHECK(v && std::string(v) == std::string(first.getDefault("orders.BufferedPages")));
    }
    return 0;
}
