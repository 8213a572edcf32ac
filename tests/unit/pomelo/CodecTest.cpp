/*
 * Checks the pomelo codec in two ways: against pomelo-protocol as a reference, and against fixed
 * byte strings for framing and malformed input. The first two tests encode a table of cases,
 * collect the same cases as JSON, and pass them through runReferenceCodec once to encode and once
 * to decode, so index i ties together a case, our bytes, the reference bytes and the decoded
 * fields. Those two need node at run time, while the remaining tests work on the codec alone.
 * toHex and fromHex carry binary data through JSON as text.
 */
#include "platform/pomelo/Codec.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include "pomelo/ReferenceCodec.h"

using namespace pomelo;

namespace {

// Iterating as unsigned char keeps the table index within 0 to 15: byte 0xe4 gives 14 and 4, so
// "e4", where a signed char would shift to a negative index.
std::string toHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Takes two digits at a time, so "0480" becomes the bytes 0x04 and 0x80. A lone last digit is
// dropped.
Bytes fromHex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// id, route and code count only for the types that carry them, which the test asks of messageHasId
// and messageHasRoute before comparing. With compressed set, code takes the place of route, which
// stays empty.
struct MessageCase {
    const char* what;
    MessageType type;
    uint64_t id;
    bool compressed;
    uint16_t code;
    std::string route;
    std::string body;
};

const std::vector<MessageCase>& messageCases() {
    // The ids sit at the edges of the seven-bit varint groups: 127 fits one byte, 128 becomes 80
    // 01, 16384 is 2^14 and takes three bytes, 2^28 takes five. A route of 255 letters is the
    // longest that a one-byte length can state. Route code 258 is 0x0102, two different bytes, so
    // a swapped byte order would show.
    static const std::vector<MessageCase> cases = {
        {"request with a one-byte id", MessageType::Request, 1, false, 0, "a.b.c", "{\"x\":1}"},
        {"id at the end of one varint byte", MessageType::Request, 127, false, 0, "r", "{}"},
        {"id needing a second varint byte", MessageType::Request, 128, false, 0, "r", "{}"},
        {"id of three varint bytes", MessageType::Request, 16384, false, 0, "r", "{}"},
        {"id of five varint bytes", MessageType::Request, 1u << 28, false, 0, "r", ""},
        {"login route with UTF-8 body", MessageType::Request, 300, false, 0, "sconnector.entryHandler.connect",
         "{\"sid\":\"s-1\",\"name\":\"\xe4\xb8\xad\xe6\x96\x87\"}"},
        {"longest route", MessageType::Request, 9, false, 0, std::string(255, 'r'), "{}"},
        {"notify carries no id", MessageType::Notify, 0, false, 0, "ab", "{}"},
        {"response carries no route", MessageType::Response, 5, false, 0, "", "{\"resultCode\":0}"},
        {"push", MessageType::Push, 0, false, 0, "onMessage", "{\"m\":1}"},
        {"push with a compressed route", MessageType::Push, 0, true, 258, "", "{}"},
        {"response with an empty body", MessageType::Response, 70000, false, 0, "", ""},
    };
    return cases;
}

}  // namespace

// Our encodings are byte-for-byte those of pomelo-protocol, and it reads ours
// back to the same fields.
TEST(PomeloCodec, MessagesMatchReferenceCodec) {
    json_t* encodeIn = json_array();
    json_t* decodeIn = json_array();
    std::vector<std::string> ours;
    for (const auto& c : messageCases()) {
        // The JSON type tells the reference which kind of route it gets: a number for a compressed
        // one, a string otherwise.
        json_t* route = c.compressed ? json_integer(c.code) : json_string(c.route.c_str());
        // The o format and json_array_append_new take over the references they are given, so
        // releasing the outer array later frees everything in it. Varargs are not converted to
        // what the format expects, hence the cast of the id to json_int_t for I; s% takes the body
        // with its size_t length.
        json_array_append_new(encodeIn, json_pack("{s:s, s:i, s:I, s:i, s:o, s:s%}", "kind", "message", "type",
                                                  int(c.type), "id", json_int_t(c.id), "compressRoute",
                                                  c.compressed ? 1 : 0, "route", route, "body", c.body.data(),
                                                  c.body.size()));
        Message m;
        m.type = c.type;
        m.id = c.id;
        m.routeCompressed = c.compressed;
        m.routeCode = c.code;
        m.route = c.route;
        m.body = c.body;
        Bytes enc;
        ASSERT_TRUE(encodeMessage(m, enc)) << c.what;
        ours.push_back(toHex(enc));
        json_array_append_new(decodeIn, json_pack("{s:s, s:s}", "kind", "message", "hex", ours.back().c_str()));
    }
    json_t* theirs = runReferenceCodec("encode", encodeIn);
    ASSERT_TRUE(json_is_array(theirs)) << "node with pomelo-protocol must be runnable (npm ci)";
    json_t* decoded = runReferenceCodec("decode", decodeIn);
    ASSERT_TRUE(json_is_array(decoded));
    for (size_t i = 0; i < messageCases().size(); ++i) {
        const auto& c = messageCases()[i];
        EXPECT_EQ(ours[i], json_string_value(json_array_get(theirs, i))) << c.what;

        json_t* d = json_array_get(decoded, i);
        EXPECT_EQ(int(c.type), json_integer_value(json_object_get(d, "type"))) << c.what;
        // EXPECT_STREQ tells a null pointer from an empty string, so a missing body fails even
        // where the case expects an empty one.
        EXPECT_STREQ(c.body.c_str(), json_string_value(json_object_get(d, "body"))) << c.what;
        if (messageHasId(c.type)) {
            EXPECT_EQ(json_int_t(c.id), json_integer_value(json_object_get(d, "id"))) << c.what;
        }
        if (messageHasRoute(c.type)) {
            json_t* route = json_object_get(d, "route");
            if (c.compressed) {
                EXPECT_EQ(c.code, json_integer_value(route)) << c.what;
            } else {
                EXPECT_STREQ(c.route.c_str(), json_string_value(route)) << c.what;
            }
        }

        // And the reference bytes decode to the case.
        Message back;
        ASSERT_EQ(DecodeError::None, decodeMessage(fromHex(json_string_value(json_array_get(theirs, i))), back)) << c.what;
        EXPECT_EQ(c.type, back.type) << c.what;
        EXPECT_EQ(c.body, back.body) << c.what;
        if (messageHasId(c.type)) {
            EXPECT_EQ(c.id, back.id) << c.what;
        }
        if (messageHasRoute(c.type)) {
            EXPECT_EQ(c.compressed, back.routeCompressed) << c.what;
            // A compressed route arrives as a number alone, so the text route has to stay empty.
            EXPECT_EQ(c.compressed ? "" : c.route, back.route) << c.what;
            if (c.compressed) {
                EXPECT_EQ(c.code, back.routeCode) << c.what;
            }
        }
    }
    json_decref(encodeIn);
    json_decref(decodeIn);
    json_decref(theirs);
    json_decref(decoded);
}

TEST(PomeloCodec, PackagesMatchReferenceCodec) {
    struct Case {
        const char* what;
        PackageType type;
        Bytes body;
    };
    // The 70000-byte body has length 0x011170, so each of the three length bytes is non-zero and a
    // lost or swapped one changes the result. The empty bodies cover packages that are nothing but
    // a header.
    const std::vector<Case> cases = {
        {"handshake", PackageType::Handshake, "{\"sys\":{\"type\":\"c++\"},\"user\":{}}"},
        {"handshake ack", PackageType::HandshakeAck, ""},
        {"heartbeat", PackageType::Heartbeat, ""},
        {"data using all three length bytes", PackageType::Data, Bytes(70000, 'x')},
        {"kick with a reason", PackageType::Kick, "{\"reason\":\"kick\"}"},
    };
    json_t* encodeIn = json_array();
    json_t* decodeIn = json_array();
    std::vector<Bytes> ours;
    for (const auto& c : cases) {
        json_t* item = json_pack("{s:s, s:i}", "kind", "package", "type", int(c.type));
        // Bodies travel as hex, and an empty one is left out of the item altogether; the decoded
        // side still has to report it as an empty string.
        if (!c.body.empty()) json_object_set_new(item, "body", json_string(toHex(c.body).c_str()));
        json_array_append_new(encodeIn, item);
        Bytes enc;
        ASSERT_TRUE(encodePackage(c.type, c.body, enc));
        ours.push_back(enc);
        json_array_append_new(decodeIn, json_pack("{s:s, s:s}", "kind", "package", "hex", toHex(enc).c_str()));
    }
    json_t* theirs = runReferenceCodec("encode", encodeIn);
    json_t* decoded = runReferenceCodec("decode", decodeIn);
    ASSERT_TRUE(json_is_array(theirs));
    ASSERT_TRUE(json_is_array(decoded));
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(toHex(ours[i]), json_string_value(json_array_get(theirs, i))) << cases[i].what;
        // The reference answers each decode input with a list of packages, and here each input
        // holds exactly one.
        json_t* pkg = json_array_get(json_array_get(decoded, i), 0);
        EXPECT_EQ(int(cases[i].type), json_integer_value(json_object_get(pkg, "type"))) << cases[i].what;
        EXPECT_EQ(toHex(cases[i].body), json_string_value(json_object_get(pkg, "body"))) << cases[i].what;
    }
    json_decref(encodeIn);
    json_decref(decodeIn);
    json_decref(theirs);
    json_decref(decoded);
}

// Packages split anywhere, or several in one read, come out whole and in order.
TEST(PomeloCodec, DecoderReassemblesAnySlicing) {
    // encodePackage appends to its output, so three calls build one stream: 4, 9 and 304 bytes
    // with their four-byte headers, 313 in all.
    Bytes stream;
    encodePackage(PackageType::Heartbeat, "", stream);
    encodePackage(PackageType::Data, "hello", stream);
    encodePackage(PackageType::Kick, Bytes(300, 'k'), stream);
    // Steps 1 and 3 cut inside headers, 7 delivers the whole heartbeat along with the start of the
    // next header, and the full size puts all three packages into a single feed.
    for (size_t step : {size_t(1), size_t(3), size_t(7), stream.size()}) {
        PackageDecoder d;
        std::vector<Package> got;
        for (size_t pos = 0; pos < stream.size(); pos += step) {
            // The last slice is usually short: with step 7, 44 full slices cover 308 bytes and 5
            // remain.
            d.feed(stream.data() + pos, std::min(step, stream.size() - pos));
            // One feed may complete no package or several, so the decoder is drained until it
            // returns something other than Package before more bytes go in.
            Package p;
            while (d.next(p) == PackageDecoder::Result::Package) got.push_back(p);
        }
        ASSERT_EQ(3u, got.size()) << "step " << step;
        EXPECT_EQ(PackageType::Heartbeat, got[0].type);
        EXPECT_EQ("hello", got[1].body);
        EXPECT_EQ(Bytes(300, 'k'), got[2].body);
        // Nothing may be left over once the last package is out; a remainder would be read as the
        // header of the next one.
        EXPECT_EQ(0u, d.buffered());
    }
}

TEST(PomeloCodec, RejectsWhatCannotBeFramed) {
    PackageDecoder d;
    // A complete header with length zero, so the type byte 9 is the only thing the decoder can
    // object to.
    const char badType[] = {9, 0, 0, 0};
    d.feed(badType, sizeof badType);
    Package p;
    EXPECT_EQ(PackageDecoder::Result::BadType, d.next(p));

    Bytes out;
    // Tests both sides of the limit: one byte over is refused, exactly kMaxPackageBody still
    // encodes.
    EXPECT_FALSE(encodePackage(PackageType::Data, Bytes(kMaxPackageBody + 1, 'x'), out));
    EXPECT_TRUE(encodePackage(PackageType::Data, Bytes(kMaxPackageBody, 'x'), out));

    Message m;
    // One letter more than the longest route in messageCases; 256 no longer fits the one-byte
    // length.
    m.route = std::string(256, 'r');
    Bytes enc;
    EXPECT_FALSE(encodeMessage(m, enc));
}

// The first byte of a message holds the type above a low bit that marks a compressed route: 0x04
// is a response, 0x06 a push, 0x07 a push with a route code. 0x08 would be a fifth type, and 0x14
// is a response with the compressed body flag added.
TEST(PomeloCodec, MalformedMessages) {
    struct Case {
        const char* what;
        Bytes bytes;
        DecodeError expected;
    };
    // Truncated means more bytes could have completed the message, BadId that none could. In the
    // alias case the first id byte gives 1 and the tenth puts its 2 at bit 64, which a uint64_t
    // would drop, leaving a plausible id 1. Lengths are spelled out so that Bytes does not depend
    // on a terminator, and "\x05" "ab" is split because the escape would otherwise swallow a and b
    // as hex digits.
    const std::vector<Case> cases = {
        {"empty", "", DecodeError::Truncated},
        {"request without id", Bytes(1, '\x00'), DecodeError::Truncated},
        {"id cut inside the varint", Bytes("\x04\x80", 2), DecodeError::Truncated},
        {"id longer than 64 bits", Bytes("\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12), DecodeError::BadId},
        // Ten bytes hold 70 bits: the last may only add the 64th.
        {"all 70 bits set", Bytes("\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f{}", 13), DecodeError::BadId},
        {"bits above the 64th alias id 1", Bytes("\x04\x81\x80\x80\x80\x80\x80\x80\x80\x80\x02{}", 13),
         DecodeError::BadId},
        {"too wide at the very end", Bytes("\x04\x81\x80\x80\x80\x80\x80\x80\x80\x80\x02", 11), DecodeError::BadId},
        {"ten bytes still going on", Bytes("\x04\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80", 11), DecodeError::BadId},
        {"route longer than the rest", Bytes("\x06\x05" "ab", 4), DecodeError::Truncated},
        {"compressed route cut", Bytes("\x07\x01", 2), DecodeError::Truncated},
        {"unknown message type", Bytes(1, '\x08'), DecodeError::BadFlag},
        {"compressed body flag", Bytes("\x14\x01", 2), DecodeError::BadFlag},
    };
    for (const auto& c : cases) {
        Message m;
        EXPECT_EQ(c.expected, decodeMessage(c.bytes, m)) << c.what;
    }
}

TEST(PomeloCodec, WidestIdThatFits) {
    Message m;
    // Nine bytes of ff supply 63 bits and the final 01 supplies bit 63, the top one, so this is
    // the largest id that must still be accepted.
    ASSERT_EQ(DecodeError::None, decodeMessage(Bytes("\x04\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01{}", 13), m));
    EXPECT_EQ(UINT64_MAX, m.id);
    EXPECT_EQ("{}", m.body);
    Bytes enc;
    encodeVarint(UINT64_MAX, enc);
    EXPECT_EQ("ffffffffffffffffff01", toHex(enc));
}
