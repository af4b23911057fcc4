#pragma once
// DHCP messages (RFC 2131, options of RFC 2132) as the init's client sends and reads them: the
// client's DISCOVER and REQUEST, and the server's OFFER, ACK and NAK. Pure: bytes in, bytes out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "init/ip_config.h"

namespace tovrel::init {

using MacAddress = std::array<uint8_t, 6>;

enum class DhcpType : uint8_t { Discover = 1, Offer = 2, Request = 3, Decline = 4, Ack = 5, Nak = 6, Release = 7 };

// The client's side of one exchange.
struct DhcpRequest {
  DhcpType type = DhcpType::Discover;
  uint32_t xid = 0;
  MacAddress mac{};
  uint16_t seconds = 0;  // since the exchange began
  std::optional<Ipv4> requested;  // option 50, in a REQUEST
  std::optional<Ipv4> server;     // option 54, in a REQUEST that answers an OFFER
  std::string hostname;           // option 12, when ip= names one
};

// A DISCOVER or REQUEST: the fixed BOOTP header with the broadcast flag (the client has no
// address to receive a unicast at), the magic cookie, and the options.
std::string build_dhcp_request(const DhcpRequest& request);

// What a server's message says, of what the client uses.
struct DhcpReply {
  DhcpType type = DhcpType::Offer;
  Ipv4 address = 0;                // yiaddr
  std::optional<Ipv4> server;      // option 54
  std::optional<Ipv4> netmask;     // option 1
  std::optional<Ipv4> router;      // option 3, the first
  std::vector<Ipv4> dns;           // option 6
  std::string hostname;            // option 12
  std::string domain;              // option 15
  std::optional<uint32_t> lease_seconds;  // option 51
};

// The reply to the exchange `xid` of the client `mac`: nothing for a message that is not one (a
// request, another client's, no cookie, no message type), is cut short, or has an option that
// runs past the end. Never reads beyond `packet`. The file and sname fields are not read for
// options (option 52 is ignored). A host or domain name that is not one (valid_hostname: no
// control characters for the console, nothing for resolv.conf to misread) is left out.
std::optional<DhcpReply> parse_dhcp_reply(std::string_view packet, uint32_t xid, const MacAddress& mac);

}  // namespace tovrel::init
