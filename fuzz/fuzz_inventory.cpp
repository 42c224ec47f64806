// The inventory block reader: one table's block (name, pager, columns,
// record list) as the start-up reads it from the inventory file. The block
// names the table's data and list files; inputs that could name a file
// outside the working directory are skipped, and every file one input made
// is removed before the next.
#include "fuzz/FuzzSupport.h"
#include "core/ServerObject.h"
#include "core/XQDefaults.h"
#include "storage/StaticTable.h"

#include <cstdlib>
#include <string>

namespace {

// Whether some line reads as a number beyond kMaxCount. The start-up walks
// every record key up to the block's maxKey to build the indexes: a block
// that claims two billion keys takes minutes, bounded by the claim, which
// says nothing about the reader. Such blocks are left out.
constexpr long long kMaxCount = 100000;

bool claimsHugeCounts(std::string_view bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string line(bytes.substr(start, end - start));
        const long long n = std::strtoll(line.c_str(), nullptr, 10);
        if (n > kMaxCount || n < -kMaxCount) return true;
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::root();
    const std::string_view bytes = qvfuzz::bytesOf(data, size);
    if (!qvfuzz::confinedToWorkDirectory(bytes) || claimsHugeCounts(bytes)) return 0;
    FILE* block = qvfuzz::streamOf(bytes);
    {
        qv::Ref<qv::staticTable> table = qv::staticTable::createFromInventory(block);
        if (table) {
            FILE* out = std::tmpfile();
            if (out) {
                table->saveInventoryToFile(out);
                std::fclose(out);
            }
        }
    }
    std::fclose(block);
    qvfuzz::clearFiles();
    // Each table takes its buffer sizes into the database's settings store;
    // a server has few tables, a fuzzer millions of names.
    qv::ServerObject::defaultObject()->freeDefaults();
    return 0;
}
