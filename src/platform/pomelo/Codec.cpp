/*
 * Builds and parses the two layers of the wire format. Encoders append to the caller's buffer, so
 * a message from encodeMessage can serve as the body given to encodePackage. In the other
 * direction, feed collects stream bytes, next cuts out one package at a time, and decodeMessage
 * parses a message held in a body. Only PackageDecoder keeps state between calls: a buffer and the
 * offset of its first unread byte.
 */
#include "platform/pomelo/Codec.h"

namespace pomelo {

namespace {

constexpr uint8_t kRouteCompressedBit = 0x01;
constexpr uint8_t kTypeMask = 0x07;
constexpr int kTypeShift = 1;

}  // namespace

bool encodePackage(PackageType type, const Bytes& body, Bytes& out) {
    if (body.size() > kMaxPackageBody) return false;
    const size_t n = body.size();
    out.reserve(out.size() + kPackageHeaderSize + n);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(body);
    return true;
}

void PackageDecoder::feed(const char* data, size_t n) {
    // Compact only when the consumed part dominates, so a stream of small
    // packages is not copied once per package.
    if (_pos > 0 && _pos * 2 >= _buf.size()) {
        // With 100 bytes buffered, 40 consumed stay in place, while 50 consumed are erased and at
        // most 50 unread bytes move. A move therefore never costs more than what was consumed.
        _buf.erase(0, _pos);
        _pos = 0;
    }
    _buf.append(data, n);
}

PackageDecoder::Result PackageDecoder::next(Package& out) {
    if (buffered() < kPackageHeaderSize) return Result::NeedMore;
    const auto* p = reinterpret_cast<const uint8_t*>(_buf.data() + _pos);
    const uint8_t type = p[0];
    // Checked before the length, so a bad type is reported without waiting for its body. _pos
    // stays put, and every later call returns BadType again.
    if (type < static_cast<uint8_t>(PackageType::Handshake) ||
        type > static_cast<uint8_t>(PackageType::Kick)) {
        return Result::BadType;
    }
    // Bytes 00 01 2C give 256 + 44 = 300. The unsigned view keeps bytes above 0x7F from
    // sign-extending.
    const size_t len = (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    // Nothing is consumed yet, so the same header is read again after the next feed.
    if (buffered() < kPackageHeaderSize + len) return Result::NeedMore;
    out.type = static_cast<PackageType>(type);
    out.body.assign(_buf, _pos + kPackageHeaderSize, len);
    _pos += kPackageHeaderSize + len;
    if (_pos == _buf.size()) {
        _buf.clear();
        _pos = 0;
    }
    return Result::Package;
}

void encodeVarint(uint64_t value, Bytes& out) {
    // Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02. The
    // do-while makes zero one 00 byte instead of nothing.
    do {
        uint8_t b = value & 0x7F;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (value);
}

namespace {

enum class VarintRead { Ok, Truncated, TooWide };

// Advances pos byte by byte, so after a failure it points past the bytes already read, not back at
// the start.
VarintRead readVarint(const Bytes& in, size_t& pos, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size()) return VarintRead::Truncated;
        const uint8_t b = static_cast<uint8_t>(in[pos++]);
        // The tenth byte starts at bit 63: anything but that one bit, or a
        // byte after it, would be cut off and alias a smaller id.
        if (shift == 63 && b > 1) return VarintRead::TooWide;
        value |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return VarintRead::Ok;
    }
    return VarintRead::TooWide;
}

}  // namespace

bool decodeVarint(const Bytes& in, size_t& pos, uint64_t& value) {
    return readVarint(in, pos, value) == VarintRead::Ok;
}

bool encodeMessage(const Message& msg, Bytes& out) {
    const bool hasRoute = messageHasRoute(msg.type);
    // Refused before the first push_back, so out is unchanged on failure.
    if (hasRoute && !msg.routeCompressed && msg.route.size() > kMaxRouteLength) return false;
    // The type sits above the route bit: a Push (3) gives 0x06, or 0x07 with a compressed route.
    uint8_t flag = static_cast<uint8_t>(static_cast<uint8_t>(msg.type) << kTypeShift);
    if (hasRoute && msg.routeCompressed) flag |= kRouteCompressedBit;
    out.push_back(static_cast<char>(flag));
    if (messageHasId(msg.type)) encodeVarint(msg.id, out);
    if (hasRoute) {
        if (msg.routeCompressed) {
            // High byte first, unlike the id, which puts its low bits first.
            out.push_back(static_cast<char>(msg.routeCode >> 8));
            out.push_back(static_cast<char>(msg.routeCode & 0xFF));
        } else {
            out.push_back(static_cast<char>(msg.route.size()));
            out.append(msg.route);
        }
    }
    out.append(msg.body);
    return true;
}

DecodeError decodeMessage(const Bytes& in, Message& out) {
    if (in.empty()) return DecodeError::Truncated;
    const uint8_t flag = static_cast<uint8_t>(in[0]);
    // Bits above the type are extensions (body compression) we never ask for.
    if (flag >> (kTypeShift + 3)) return DecodeError::BadFlag;
    // Clears fields left from an earlier message; errors returned after this point leave out
    // partly filled.
    out = Message{};
    out.type = static_cast<MessageType>((flag >> kTypeShift) & kTypeMask);
    // The three-bit mask also lets through 4 to 7, which name no message type.
    if (static_cast<uint8_t>(out.type) > static_cast<uint8_t>(MessageType::Push)) {
        return DecodeError::BadFlag;
    }
    out.routeCompressed = (flag & kRouteCompressedBit) != 0;
    size_t pos = 1;
    if (messageHasId(out.type)) {
        if (pos >= in.size()) return DecodeError::Truncated;
        switch (readVarint(in, pos, out.id)) {
            case VarintRead::Ok:
                break;
            case VarintRead::Truncated:
                return DecodeError::Truncated;
            case VarintRead::TooWide:
                return DecodeError::BadId;
        }
    }
    if (messageHasRoute(out.type)) {
        if (out.routeCompressed) {
            if (pos + 2 > in.size()) return DecodeError::Truncated;
            out.routeCode = static_cast<uint16_t>((uint8_t(in[pos]) << 8) | uint8_t(in[pos + 1]));
            pos += 2;
        } else {
            if (pos >= in.size()) return DecodeError::Truncated;
            // Through uint8_t, so lengths 128 to 255 do not turn negative.
            const size_t len = static_cast<uint8_t>(in[pos++]);
            if (pos + len > in.size()) return DecodeError::Truncated;
            out.route.assign(in, pos, len);
            pos += len;
        }
    }
    // The checks above keep pos at or below in.size(), as assign would throw beyond it; when
    // equal, the body is empty.
    out.body.assign(in, pos, std::string::npos);
    return DecodeError::None;
}

}  // namespace pomelo
