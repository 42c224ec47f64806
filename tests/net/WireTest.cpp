// Frames and their payload codec, in process.
#include "net/Wire.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>

using namespace qv;
using namespace qv::net;

namespace {

std::string flatten(const EncodedPayload& e) {
    std::vector<iovec> iov;
    e.appendTo(iov);
    std::string out;
    for (const iovec& v : iov) out.append(static_cast<const char*>(v.iov_base), v.iov_len);
    return out;
}

std::string encoded(const Dictionary& d) {
    EncodedPayload e;
    encodePayload(d, e);
    std::string flat = flatten(e);
    EXPECT_EQ(flat.size(), e.size());
    return flat;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

} // namespace

TEST(Wire, PayloadRoundTripKeepsKindsAndBytes) {
    Dictionary inner{{"k", "v"}};
    Dictionary d{
        {"action", "x"},
        {"data", Value::bytes(std::string("\0a\0b", 4))},
        {"text", std::string("zero\0inside", 11)},
        {"big", Value::bytes(randomBytes(100000, 1))},
        {"list", Array{Value("a"), Value::bytes("b"), Value(inner)}},
        {"nested", inner},
        {"empty", ""},
    };
    std::string bytes = encoded(d);
    // The same bytes as the dictionary encoding every other reader knows.
    EXPECT_EQ(bytes, encode(d));
    std::optional<Dictionary> back = decodePayload(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    EXPECT_TRUE(back->data("data"));
    EXPECT_TRUE(back->text("text"));
}

TEST(Wire, HeaderRoundTripAndRefusals) {
    char h[kHeaderSize];
    writeHeader(h, {77, FrameKind::Reply, Channel::Callback, 0xdeadbeef});
    FrameHeader back;
    ASSERT_TRUE(readHeader(h, back));
    EXPECT_EQ(back.length, 77u);
    EXPECT_EQ(back.kind, FrameKind::Reply);
    EXPECT_EQ(back.channel, Channel::Callback);
    EXPECT_EQ(back.id, 0xdeadbeefu);

    struct Case {
        const char* what;
        int at;
        unsigned char value;
    } cases[] = {
        {"kind 0", 4, 0}, {"kind 5", 4, 5}, {"channel 2", 5, 2}, {"reserved", 6, 1}, {"reserved", 7, 0x80},
        {"length over the cap", 3, 0x40},
    };
    for (const Case& c : cases) {
        char bad[kHeaderSize];
        writeHeader(bad, {77, FrameKind::Request, Channel::Main, 1});
        bad[c.at] = static_cast<char>(c.value);
        EXPECT_FALSE(readHeader(bad, back)) << c.what;
    }
    writeHeader(h, {0, FrameKind::NoAnswer, Channel::Main, 1});
    EXPECT_TRUE(readHeader(h, back));
    writeHeader(h, {3, FrameKind::NoAnswer, Channel::Main, 1});
    EXPECT_FALSE(readHeader(h, back)) << "a nil answer carries nothing";
    writeHeader(h, {0, FrameKind::Request, Channel::Main, 1});
    EXPECT_FALSE(readHeader(h, back)) << "a request carries a dictionary";
}

// Random damage to good payloads and plain noise: the decoder refuses or
// answers a dictionary, and never reads outside what it was given (the
// sanitizers watch).
TEST(Wire, DecoderSurvivesDamagedInput) {
    Dictionary d{{"action", "call_executeSQL"},
                 {"SQLCommand", "select * from t"},
                 {"data", Value::bytes(randomBytes(300, 2))},
                 {"list", Array{Value("a"), Value(Dictionary{{"x", "y"}})}}};
    const std::string good = encode(d);
    std::mt19937 rng(12345);
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        switch (round % 4) {
        case 0: // flipped bytes
            bytes = good;
            for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) bytes[rng() % bytes.size()] ^= char(1 + rng() % 255);
            break;
        case 1: // cut short
            bytes = good.substr(0, rng() % good.size());
            break;
        case 2: // trailing noise
            bytes = good + randomBytes(1 + rng() % 8, static_cast<unsigned>(round));
            break;
        default: // noise
            bytes = randomBytes(1 + rng() % 64, static_cast<unsigned>(round));
            break;
        }
        std::unique_ptr<char[]> exact(new char[bytes.size() + 1]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        if (!decodePayload(exact.get(), bytes.size())) ++refused;
    }
    EXPECT_GT(refused, 10000);
}

// The example of the frame format's document.
TEST(Wire, DocumentedExampleFrame) {
    Dictionary d{{"action", "isReady"}};
    EncodedPayload e;
    encodePayload(d, e);
    char header[kHeaderSize];
    writeHeader(header, {static_cast<uint32_t>(e.size()), FrameKind::Request, Channel::Main, 1});
    std::string frame = std::string(header, kHeaderSize) + flatten(e);
    const unsigned char expected[] = {0x10, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x81, 0xa6, 'a', 'c', 't', 'i',
                                      'o',  'n', 0xa7, 'i', 's', 'R', 'e', 'a', 'd', 'y'};
    EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// Sound behaviour: a count the payload cannot back is refused before the
// decoder makes room for it.
TEST(Wire, CountsThePayloadCannotHoldAreRefused) {
    auto bytes = [](std::string_view s) { return std::string(s); };
    using namespace std::string_view_literals;
    const std::string cases[] = {
        bytes("\xdf\x7f\xff\xff\xff"sv),              // map of 2^31 entries in 5 bytes
        bytes("\x81\xa1k\xdd\x00\x10\x00\x00"sv),   // {"k": array of 2^20}
        bytes("\x81\xa1k\xdb\x7f\xff\xff\xff"sv),   // {"k": 2 GiB text}
        "\x81\xa1k" + std::string(19, '\x91') + "\xc0", // nested past the depth
        bytes("\x81\xa1k\xc0\xc0"sv),                  // a trailing byte
    };
    for (const std::string& b : cases) EXPECT_FALSE(decodePayload(b.data(), b.size())) << b.size();
    const std::string sound = encoded({{"k", Value::bytes(std::string(70000, 'x'))}, {"t", "text"}});
    EXPECT_TRUE(decodePayload(sound.data(), sound.size()));
}

namespace {

// A whole frame: header and payload.
std::string frameOf(const Dictionary& d, uint32_t id) {
    std::string payload = encoded(d);
    std::string frame(kHeaderSize, '\0');
    writeHeader(frame.data(), {static_cast<uint32_t>(payload.size()), FrameKind::Request, Channel::Main, id});
    return frame + payload;
}

} // namespace

// Frames small and large, back to back, arriving in pieces of every size:
// each comes out whole and in order, a large frame's large data is shared
// from its own block (and outlives the buffer), and what follows a large
// frame is read on as before.
TEST(Wire, ReceiveBufferTakesLargeFramesWholeInTheirOwnBlock) {
    const std::string big = randomBytes(kLargeFrame + (1u << 20), 3);
    std::vector<Dictionary> sent{
        {{"action", "small"}},
        {{"action", "large"}, {"data", Value::bytes(big)}, {"parameter", "p"}},
        {{"action", "after"}, {"data", Value::bytes(randomBytes(70000, 4))}},
        {{"action", "at the bound"}, {"data", Value::bytes(randomBytes(kLargeFrame, 5))}},
        {{"action", "under the bound"}, {"data", Value::bytes(randomBytes(kLargeFrame - 100, 6))}},
        {{"action", "large again"}, {"data", Value::bytes(big)}},
        {{"action", "last"}},
    };
    std::string stream;
    for (size_t i = 0; i < sent.size(); ++i) stream += frameOf(sent[i], static_cast<uint32_t>(i + 1));

    for (size_t piece : {size_t(1) << 20, size_t(65536), size_t(4093), size_t(0)}) {
        SCOPED_TRACE(piece);
        ReceiveBuffer in;
        std::mt19937 rng(static_cast<unsigned>(piece));
        std::vector<Dictionary> got;
        std::vector<bool> shared;
        size_t at = 0;
        for (;;) {
            FrameHeader header;
            std::optional<Dictionary> body;
            ReceiveBuffer::Parse p = in.next(kMaxPayload, header, body);
            ASSERT_NE(p, ReceiveBuffer::Parse::Broken);
            if (p == ReceiveBuffer::Parse::Frame) {
                ASSERT_TRUE(body);
                EXPECT_EQ(header.id, got.size() + 1);
                auto data = body->find("data");
                shared.push_back(data != body->end() && data->second.isShared());
                got.push_back(std::move(*body));
                continue;
            }
            if (at == stream.size()) break;
            ASSERT_TRUE(in.makeRoom());
            // piece 0: random sizes, a few bytes (headers in parts) or many.
            size_t n = piece ? piece : 1 + rng() % (rng() % 2 ? 16 : 300000);
            n = std::min({n, in.spaceLeft(), stream.size() - at});
            std::memcpy(in.space(), stream.data() + at, n);
            in.added(n);
            at += n;
            EXPECT_TRUE(in.partial());
        }
        EXPECT_FALSE(in.partial());
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << i;
        EXPECT_EQ(shared, (std::vector<bool>{false, true, false, true, false, true, false}));
        in = ReceiveBuffer(); // the shared data outlives the buffer
        EXPECT_EQ(*got[5].data("data"), big);
    }
}
