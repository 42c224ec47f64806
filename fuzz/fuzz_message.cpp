// The message batch reader: any batch text a console receives. Items read
// back from a batch made of them are the same items.
#include "core/Message.h"
#include "fuzz/FuzzSupport.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(qvfuzz::bytesOf(data, size).substr(0, size));
    qv::Message batch(text.c_str());
    QV_FUZZ_CHECK(batch.length() <= qv::Message::kMaxText);
    std::vector<std::string> items;
    std::string item;
    while (batch.nextString(item)) items.push_back(item);

    qv::Message again;
    std::vector<std::string> kept;
    for (const std::string& i : items) {
        if (i.find('\0') != std::string::npos || !again.setCStringValue(i.c_str())) break;
        kept.push_back(i);
    }
    QV_FUZZ_CHECK(again.length() <= qv::Message::kMaxText);
    std::vector<std::string> read;
    while (again.nextString(item)) read.push_back(item);
    QV_FUZZ_CHECK(read == kept);
    return 0;
}
