// The Pomelo wire format: a byte stream split into packages, whatever the
// slicing it arrives in, and the messages inside data packages, which read
// back to the same fields once encoded again.

#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "platform/pomelo/Codec.h"

using namespace pomelo;

namespace {

struct Split {
    std::vector<Package> packages;
    bool badType = false;
};

// Takes packages until the decoder wants more bytes or meets a bad type. The decoder keeps its
// state between calls, so the sliced run calls this after each feed and gathers into one Split.
void drain(PackageDecoder& d, Split& out) {
    Package p;
    for (;;) {
        const PackageDecoder::Result r = d.next(p);
        if (r == PackageDecoder::Result::NeedMore) return;
        if (r == PackageDecoder::Result::BadType) {
            out.badType = true;
            return;
        }
        FUZZ_CHECK(p.body.size() <= kMaxPackageBody);
        out.packages.push_back(p);
    }
}

// Bytes that do not decode are skipped. For the rest the messages are compared, not the bytes,
// since one message can have more than one encoding.
void checkMessage(const Bytes& body) {
    Message m;
    if (decodeMessage(body, m) != DecodeError::None) return;
    Bytes again;
    FUZZ_CHECK(encodeMessage(m, again));
    Message back;
    FUZZ_CHECK(decodeMessage(again, back) == DecodeError::None);
    FUZZ_CHECK(back.type == m.type);
    if (messageHasId(m.type)) FUZZ_CHECK(back.id == m.id);
    if (messageHasRoute(m.type)) {
        FUZZ_CHECK(back.routeCompressed == m.routeCompressed);
        if (m.routeCompressed) {
            FUZZ_CHECK(back.routeCode == m.routeCode);
        } else {
            FUZZ_CHECK(back.route == m.route);
        }
    }
    FUZZ_CHECK(back.body == m.body);
    // Encoding again may shorten a message, as with a padded varint, but must not lengthen it.
    FUZZ_CHECK(again.size() <= body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the slicing; the rest is the stream.
    const size_t slice = data[0] % 13 + 1;
    // A first byte of 27 gives 27 % 13 + 1 = 2; slices run from 1 to 13 bytes.
    const Bytes stream = fuzz::bytes(data + 1, size - 1);

    PackageDecoder whole;
    whole.feed(stream.data(), stream.size());
    Split all;
    drain(whole, all);

    PackageDecoder pieces;
    Split sliced;
    // With slices of 4, a 10 byte stream arrives as 4, 4 and 2. Feeding ends at a bad type, where
    // the whole run stops as well.
    for (size_t at = 0; at < stream.size() && !sliced.badType; at += slice) {
        pieces.feed(stream.data() + at, std::min(slice, stream.size() - at));
        drain(pieces, sliced);
    }
    FUZZ_CHECK(all.badType == sliced.badType);
    // Must hold before the loop, which indexes both lists by the size of the first.
    FUZZ_CHECK(all.packages.size() == sliced.packages.size());
    for (size_t i = 0; i < all.packages.size(); ++i) {
        FUZZ_CHECK(all.packages[i].type == sliced.packages[i].type);
        FUZZ_CHECK(all.packages[i].body == sliced.packages[i].body);
        if (all.packages[i].type == PackageType::Data) checkMessage(all.packages[i].body);
    }
    // The raw stream is tried as a message too, so the message decoder also gets input with no
    // package around it.
    checkMessage(stream);

    size_t pos = 0;
    uint64_t id;
    if (decodeVarint(stream, pos, id)) {
        Bytes encoded;
        encodeVarint(id, encoded);
        // At seven bits a byte, 64 bits need at most 10 bytes.
        FUZZ_CHECK(encoded.size() <= pos && pos <= 10);
        size_t again = 0;
        uint64_t back;
        FUZZ_CHECK(decodeVarint(encoded, again, back) && back == id && again == encoded.size());
    }
    return 0;
}
