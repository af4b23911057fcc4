#include "init/dhcp_message.h"

#include <gtest/gtest.h>

namespace tovrel::init {
namespace {

const MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint32_t kXid = 0xdeadbeef;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// A server's reply as QEMU's user-mode network sends it, laid out by hand: the BOOTP header,
// the cookie, then `options`.
std::string reply_packet(const std::string& options, uint32_t xid = kXid, int op = 2) {
  std::string p(236, '\0');
  p[0] = static_cast<char>(op);
  p[1] = 1;
  p[2] = 6;
  p.replace(4, 4, bytes({int(xid >> 24), int((xid >> 16) & 0xff), int((xid >> 8) & 0xff), int(xid & 0xff)}));
  p.replace(16, 4, bytes({10, 0, 2, 15}));  // yiaddr
  p.replace(20, 4, bytes({10, 0, 2, 2}));   // siaddr, not read
  for (size_t i = 0; i < kMac.size(); ++i) p[28 + i] = static_cast<char>(kMac[i]);
  return p + bytes({99, 130, 83, 99}) + options;
}

const std::string kOfferOptions = bytes({53, 1, 2,                      // OFFER
                                         54, 4, 10, 0, 2, 2,            // server
                                         1, 4, 255, 255, 255, 0,        // netmask
                                         3, 8, 10, 0, 2, 2, 10, 0, 2, 1,  // routers: the first counts
                                         6, 12, 10, 0, 2, 3, 1, 1, 1, 1, 9, 9, 9, 9,  // DNS
                                         51, 4, 0, 1, 81, 128,          // 86400 s
                                         0, 0,                          // pads
                                         12, 5, 'g', 'u', 'e', 's', 't',
                                         15, 8, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                                         255});

TEST(DhcpMessage, DiscoverAndRequestAsTheyGoOnTheWire) {
  DhcpRequest discover;
  discover.xid = kXid;
  discover.mac = kMac;
  discover.seconds = 3;
  const std::string d = build_dhcp_request(discover);
  ASSERT_EQ(d.size(), 300u);  // padded to BOOTP's least
  EXPECT_EQ(d.substr(0, 12), bytes({1, 1, 6, 0, 0xde, 0xad, 0xbe, 0xef, 0, 3, 0x80, 0}));
  EXPECT_EQ(d.substr(12, 16), std::string(16, '\0'));  // ciaddr, yiaddr, siaddr, giaddr
  EXPECT_EQ(d.substr(28, 16), bytes({0x52, 0x54, 0, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.substr(236, 4), bytes({99, 130, 83, 99}));
  const std::string discover_options = bytes({53, 1, 1, 55, 7, 1, 3, 6, 12, 15, 51, 54, 57, 2, 5, 220, 255});
  EXPECT_EQ(d.substr(240, discover_options.size()), discover_options);
  EXPECT_EQ(d.substr(240 + discover_options.size()), std::string(300 - 240 - discover_options.size(), '\0'));

  DhcpRequest request = discover;
  request.type = DhcpType::Request;
  request.requested = *parse_ipv4("10.0.2.15");
  request.server = *parse_ipv4("10.0.2.2");
  request.hostname = "tovrel";
  const std::string r = build_dhcp_request(request);
  const std::string request_options = bytes({53, 1, 3, 50, 4, 10, 0, 2, 15, 54, 4, 10, 0, 2, 2,
                                             12, 6, 't', 'o', 'v', 'r', 'e', 'l'});
  EXPECT_EQ(r.substr(240, request_options.size()), request_options);
}

TEST(DhcpMessage, ReadsAnOffer) {
  const auto reply = parse_dhcp_reply(reply_packet(kOfferOptions), kXid, kMac);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, DhcpType::Offer);
  EXPECT_EQ(ipv4_text(reply->address), "10.0.2.15");
  EXPECT_EQ(ipv4_text(*reply->server), "10.0.2.2");
  EXPECT_EQ(ipv4_text(*reply->netmask), "255.255.255.0");
  EXPECT_EQ(ipv4_text(*reply->router), "10.0.2.2");
  ASSERT_EQ(reply->dns.size(), 3u);
  EXPECT_EQ(ipv4_text(reply->dns[2]), "9.9.9.9");
  EXPECT_EQ(reply->lease_seconds, 86400u);
  EXPECT_EQ(reply->hostname, "guest");
  EXPECT_EQ(reply->domain, "example");  // the NUL some servers send is not part of it
}

TEST(DhcpMessage, RefusesWhatIsNotAReplyToThisExchange) {
  MacAddress other_mac = kMac;
  other_mac[5] ^= 1;
  const std::pair<const char*, std::optional<DhcpReply>> cases[] = {
      {"another exchange", parse_dhcp_reply(reply_packet(kOfferOptions, kXid + 1), kXid, kMac)},
      {"another client", parse_dhcp_reply(reply_packet(kOfferOptions), kXid, other_mac)},
      {"a request", parse_dhcp_reply(reply_packet(kOfferOptions, kXid, 1), kXid, kMac)},
      {"no cookie", parse_dhcp_reply(reply_packet(kOfferOptions).replace(236, 1, "x"), kXid, kMac)},
      {"no message type", parse_dhcp_reply(reply_packet(bytes({1, 4, 255, 255, 255, 0, 255})), kXid, kMac)},
      {"a DISCOVER's type", parse_dhcp_reply(reply_packet(bytes({53, 1, 1, 255})), kXid, kMac)},
      {"a type of two bytes", parse_dhcp_reply(reply_packet(bytes({53, 2, 2, 2, 255})), kXid, kMac)},
      {"an option past the end", parse_dhcp_reply(reply_packet(bytes({53, 1, 2, 6, 8, 1, 1, 1, 1})), kXid, kMac)},
      {"a code without its length", parse_dhcp_reply(reply_packet(bytes({53, 1, 2, 6})), kXid, kMac)},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(reply);
  }
  // After the end option nothing is read: an ACK with garbage behind it.
  const auto ack = parse_dhcp_reply(reply_packet(bytes({53, 1, 5, 255, 6, 200})), kXid, kMac);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, DhcpType::Ack);
  // Options of a wrong size are left out, not misread.
  const auto odd = parse_dhcp_reply(reply_packet(bytes({53, 1, 5, 1, 3, 255, 255, 255, 3, 2, 10, 0, 6, 5, 1, 2, 3, 4,
                                                        5, 54, 0, 255})),
                                    kXid, kMac);
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->netmask);
  EXPECT_FALSE(odd->router);
  EXPECT_FALSE(odd->server);
  ASSERT_EQ(odd->dns.size(), 1u);
  EXPECT_EQ(ipv4_text(odd->dns[0]), "1.2.3.4");
  // Names that would reach the console or resolv.conf as more than a name.
  const auto hostile = parse_dhcp_reply(reply_packet(bytes({53, 1, 5, 12, 4, 0x1b, '[', '2', 'J', 15, 7, 'a', '\n', 'n',
                                                            'a', 'm', 'e', 's', 255})),
                                        kXid, kMac);
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->hostname, "");
  EXPECT_EQ(hostile->domain, "");
}

// Every truncation of a whole reply is refused or read within its bytes (the sanitizers' build
// catches a read beyond them): a copy of just that many bytes is what the parser sees.
TEST(DhcpMessage, EveryTruncationStaysWithinThePacket) {
  const std::string full = reply_packet(kOfferOptions);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string cut = full.substr(0, n);
    const auto reply = parse_dhcp_reply(cut, kXid, kMac);
    // The message type comes first: only its presence makes a reply, and then only up to the
    // last whole option.
    if (n < 243) {
      EXPECT_FALSE(reply);
    }
  }
  EXPECT_TRUE(parse_dhcp_reply(full, kXid, kMac));
}

}  // namespace
}  // namespace tovrel::init
