// The inventory block reader: one table's block (name, pager, columns,
// record list) as the start-up reads it from the inventory file. The block
// names the table's data and list files; inputs that could name a file
// outside the working directory are skipped, and every file one input made
// is removed before the next.
#include "fuzz/FuzzSupport.h"
#include "core/ServerObject.h"
#include "core/XQDefaults.h"
#include "storage/StaticTable.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::root();
    const std::string_view bytes = qvfuzz::bytesOf(data, size);
    if (!qvfuzz::confinedToWorkDirectory(bytes)) return 0;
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
