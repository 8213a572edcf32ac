#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The Pomelo wire format as pure functions: packages (a type byte and a
// 24-bit big-endian body length, then the body), and inside data packages the
// messages (a flag byte, a base-128 id for requests and responses, a route for
// requests, notifies and pushes, then the body). Nothing here touches a socket,
// so every rule can be checked against a table or a reference encoder.
namespace pomelo {

using Bytes = std::string;  // raw octets; std::string keeps them cheap to move and compare

enum class PackageType : uint8_t {
    Handshake = 1,
    HandshakeAck = 2,
    Heartbeat = 3,
    Data = 4,
    Kick = 5,
};

enum class MessageType : uint8_t {
    Request = 0,
    Notify = 1,
    Response = 2,
    Push = 3,
};

constexpr size_t kPackageHeaderSize = 4;
constexpr size_t kMaxPackageBody = 0xFFFFFF;
constexpr size_t kMaxRouteLength = 255;

struct Package {
    PackageType type;
    Bytes body;
};

// False when the body does not fit the 24-bit length.
bool encodePackage(PackageType type, const Bytes& body, Bytes& out);

// Splits a byte stream into packages; bytes may arrive in any slicing.
class PackageDecoder {
public:
    enum class Result { Package, NeedMore, BadType };

    // Appends received bytes.
    void feed(const char* data, size_t n);
    // Takes the next complete package out of the buffer. BadType leaves the
    // stream unusable: the caller drops the connection.
    Result next(Package& out);
    size_t buffered() const { return _buf.size() - _pos; }

private:
    Bytes _buf;
    size_t _pos = 0;
};

void encodeVarint(uint64_t value, Bytes& out);
// Reads a base-128 id starting at pos; false when it runs past the end or
// beyond 64 bits. pos moves past the id.
bool decodeVarint(const Bytes& in, size_t& pos, uint64_t& value);

struct Message {
    MessageType type = MessageType::Request;
    uint64_t id = 0;             // requests and responses
    bool routeCompressed = false;
    uint16_t routeCode = 0;      // when routeCompressed
    std::string route;           // when not routeCompressed
    Bytes body;
};

inline bool messageHasId(MessageType t) {
    return t == MessageType::Request || t == MessageType::Response;
}
inline bool messageHasRoute(MessageType t) {
    return t != MessageType::Response;
}

// False when the route is longer than one length byte can say.
bool encodeMessage(const Message& msg, Bytes& out);

enum class DecodeError { None, Truncated, BadFlag, BadId };
DecodeError decodeMessage(const Bytes& in, Message& out);

}  // namespace pomelo
