// The network frame header and the dictionary decoder: any bytes from a peer.
// A decoded dictionary encodes and decodes back to itself.
#include "core/Dictionary.h"
#include "fuzz/FuzzSupport.h"
#include "net/Wire.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = qvfuzz::bytesOf(data, size);
    if (std::optional<qv::Dictionary> d = qv::decode(bytes)) {
        std::optional<qv::Dictionary> again = qv::decode(qv::encode(*d));
        QV_FUZZ_CHECK(again && *again == *d);
    }
    // The same bytes as a frame: header, then as much payload as it announces.
    if (size >= qv::net::kHeaderSize) {
        qv::net::FrameHeader header;
        if (qv::net::readHeader(bytes.data(), header)) {
            QV_FUZZ_CHECK(header.length <= qv::net::kMaxPayload);
            const size_t n = std::min<size_t>(header.length, size - qv::net::kHeaderSize);
            (void)qv::net::decodePayload(bytes.data() + qv::net::kHeaderSize, n);
        }
    }
    return 0;
}
