/*
 * Builds the DHCP messages a client sends and reads the replies, without touching the network.
 * Both directions share the fixed BOOTP offsets and the big-endian helpers, and after the cookie
 * comes a run of options, each a code, a length and data. The builder fills a zeroed header and
 * appends options. The parser first checks that the packet answers this client's exchange, then
 * walks the options, refusing the packet if their framing is broken but passing over a single
 * value it cannot use.
 */
#include "init/dhcp_message.h"

#include <algorithm>

namespace tovrel::init {
namespace {

// BOOTP: op, htype, hlen, hops; xid (4); secs (2), flags (2); ciaddr, yiaddr, siaddr, giaddr
// (4 each); chaddr (16); sname (64); file (128): 236 bytes, then the cookie 99.130.83.99.
constexpr size_t kXidAt = 4;
constexpr size_t kSecsAt = 8;
constexpr size_t kFlagsAt = 10;
constexpr size_t kYiaddrAt = 16;
constexpr size_t kChaddrAt = 28;
constexpr size_t kCookieAt = 236;
constexpr size_t kOptionsAt = 240;
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
constexpr uint8_t kEthernet = 1;
constexpr uint16_t kBroadcastFlag = 0x8000;
constexpr uint8_t kCookie[] = {99, 130, 83, 99};

enum Option : uint8_t {
  kPad = 0,
  kSubnetMask = 1,
  kRouter = 3,
  kDns = 6,
  kHostName = 12,
  kDomainName = 15,
  kRequestedAddress = 50,
  kLeaseTime = 51,
  kMessageType = 53,
  kServerId = 54,
  kParameterList = 55,
  kMaxMessageSize = 57,
  kEnd = 255,
};

// Writes in network order over bytes that must already exist: 0x8000 becomes 80 00. put32 works
// the same way, with shifts of 24, 16, 8 and 0.
void put16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v >> 8);
  out[at + 1] = static_cast<char>(v);
}

void put32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

uint32_t get32(std::string_view in, size_t at) {
  uint32_t v = 0;
  // char may be signed, and without the cast a byte such as 0xff would spread ones over the higher
  // bits. The length is not checked here: callers make sure that four bytes follow `at`.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

// The length goes into a single byte, so `data` may hold at most 255 bytes; the host name is cut
// to that for this reason.
void option(std::string& out, uint8_t code, std::string_view data) {
  out += static_cast<char>(code);
  out += static_cast<char>(data.size());
  out += data;
}

// The number's highest byte comes first: 0x0a00020f gives the bytes 10, 0, 2, 15.
std::string address_bytes(Ipv4 address) {
  std::string bytes(4, '\0');
  put32(bytes, 0, address);
  return bytes;
}

}  // namespace

std::string build_dhcp_request(const DhcpRequest& request) {
  // Header fields not set below, such as ciaddr and giaddr, stay zero.
  std::string out(kOptionsAt, '\0');
  out[0] = static_cast<char>(kBootRequest);
  out[1] = static_cast<char>(kEthernet);
  out[2] = static_cast<char>(request.mac.size());
  put32(out, kXidAt, request.xid);
  put16(out, kSecsAt, request.seconds);
  // Asks the server to broadcast its reply, since a client without an address may be unable to
  // receive one sent to the address on offer.
  put16(out, kFlagsAt, kBroadcastFlag);
  std::copy(request.mac.begin(), request.mac.end(), out.begin() + kChaddrAt);
  std::copy(std::begin(kCookie), std::end(kCookie), out.begin() + kCookieAt);

  option(out, kMessageType, std::string(1, static_cast<char>(request.type)));
  if (request.requested) option(out, kRequestedAddress, address_bytes(*request.requested));
  if (request.server) option(out, kServerId, address_bytes(*request.server));
  if (!request.hostname.empty()) option(out, kHostName, request.hostname.substr(0, 255));
  static constexpr char kWanted[] = {kSubnetMask, kRouter, kDns, kHostName, kDomainName, kLeaseTime, kServerId};
  // The array has no terminating zero, so the size is given explicitly: one byte for each code.
  option(out, kParameterList, std::string_view(kWanted, sizeof kWanted));
  // The literal is measured up to its first zero byte, which works because neither byte of 1500 (5
  // * 256 + 220) is zero.
  option(out, kMaxMessageSize, "\x05\xdc");  // 1500
  out += static_cast<char>(kEnd);
  // Some BOOTP relays drop messages shorter than BOOTP's 300 bytes.
  if (out.size() < 300) out.resize(300, '\0');
  return out;
}

std::optional<DhcpReply> parse_dhcp_reply(std::string_view packet, uint32_t xid, const MacAddress& mac) {
  // Every fixed offset read below lies under 240, so this one test covers them all.
  if (packet.size() < kOptionsAt) return std::nullopt;
  if (static_cast<uint8_t>(packet[0]) != kBootReply || static_cast<uint8_t>(packet[1]) != kEthernet ||
      static_cast<uint8_t>(packet[2]) != mac.size()) {
    return std::nullopt;
  }
  // Replies are broadcast, so those to other clients arrive too. The transaction id and the
  // hardware address must both be ours.
  if (get32(packet, kXidAt) != xid) return std::nullopt;
  if (!std::equal(mac.begin(), mac.end(), packet.begin() + kChaddrAt,
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return std::nullopt;
  }
  if (!std::equal(std::begin(kCookie), std::end(kCookie), packet.begin() + kCookieAt,
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return std::nullopt;
  }
  DhcpReply reply;
  reply.address = get32(packet, kYiaddrAt);
  bool typed = false;
  bool ended = false;
  // The walk stops at the end option or when the packet runs out; a missing end option is
  // accepted.
  for (size_t at = kOptionsAt; at < packet.size() && !ended;) {
    const auto code = static_cast<uint8_t>(packet[at]);
    if (code == kPad) {
      ++at;
      continue;
    }
    if (code == kEnd) {
      ended = true;
      continue;
    }
    if (at + 1 >= packet.size()) return std::nullopt;
    const size_t length = static_cast<uint8_t>(packet[at + 1]);
    // An option that runs past the packet spoils the framing, so the whole reply is refused.
    // Afterwards `data` holds exactly `length` bytes, which the cases below rely on.
    if (at + 2 + length > packet.size()) return std::nullopt;
    const std::string_view data = packet.substr(at + 2, length);
    // Moves on before the switch, so an ignored or unknown option is skipped like a used one.
    at += 2 + length;
    switch (code) {
      case kMessageType:
        // The one length error that refuses the packet: without a type the reply means nothing.
        // The test also makes data[0] exist.
        if (length != 1) return std::nullopt;
        reply.type = static_cast<DhcpType>(data[0]);
        typed = true;
        break;
      case kSubnetMask:
        if (length == 4) reply.netmask = get32(data, 0);
        break;
      case kRouter:
        // The option may list several routers, and the first is taken.
        if (length >= 4) reply.router = get32(data, 0);
        break;
      case kDns:
        // Bytes left over after the last whole address are ignored: a length of 10 gives two
        // addresses. A repeated option adds to the list.
        for (size_t i = 0; i + 4 <= length; i += 4) reply.dns.push_back(get32(data, i));
        break;
      case kServerId:
        if (length == 4) reply.server = get32(data, 0);
        break;
      case kLeaseTime:
        if (length == 4) reply.lease_seconds = get32(data, 0);
        break;
      case kHostName:
      case kDomainName: {
        // Some servers end the name with a zero byte; without one, find gives npos and the whole
        // data is taken. A name that fails the check is dropped and the rest of the reply kept.
        const std::string_view name = data.substr(0, data.find('\0'));
        if (valid_hostname(name)) (code == kHostName ? reply.hostname : reply.domain) = std::string(name);
        break;
      }
      default:
        break;
    }
  }
  // A plain BOOTP reply passes the header checks but carries no message type.
  if (!typed) return std::nullopt;
  // The type byte was cast unchecked, so this keeps out messages that only clients send and values
  // that are no type at all.
  if (reply.type != DhcpType::Offer && reply.type != DhcpType::Ack && reply.type != DhcpType::Nak) return std::nullopt;
  return reply;
}

}  // namespace tovrel::init
