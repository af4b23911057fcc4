/*
 * Drives Network from an ip= option to a configured interface and down again, against a fake
 * kernel and DHCP server that need neither privileges nor real links. Network calls
 * FakeNetworkKernel, which logs the changes asked of it and, inside dhcp_send, queues the server's
 * reply on a socket pair before returning, so no server thread is needed. Console lines and kernel
 * calls share a transcript, which fixes their order relative to each other. The tests call
 * bring_up, then look at up(), resolv.conf and the transcript; two of them also check take_down.
 */
#include "init/network.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "init/fake_boot.h"
#include "support/temp_tree.h"

namespace tovrel::init {
namespace {

using testing::FakeConsole;
using testing::Transcript;

// Interfaces that the test lists, the kernel's calls written to the transcript as "kernel: ...",
// and a DHCP server behind each interface's socket (the other end of a socket pair) that answers
// as `server` says.
class FakeNetworkKernel : public NetworkKernel {
 public:
  // The defaults describe a server that offers and acknowledges at once, so a test sets only what
  // should go differently.
  struct Server {
    bool answers = true;
    int naks = 0;             // REQUESTs refused before one is acknowledged
    int silent_discovers = 0;  // DISCOVERs not answered first
    std::string address = "10.0.2.15";
  };

  FakeNetworkKernel(Transcript& transcript, std::vector<std::string> names) : transcript_(transcript) {
    for (auto& name : names) interfaces_.push_back(std::move(name));
  }
  ~FakeNetworkKernel() override {
    // Only the server ends are closed here; the client ends were handed out by dhcp_socket.
    for (const auto& [fd, peer] : peers_) ::close(peer.fd);
  }

  // Tests fill these in after construction and before bring_up. An interface not listed here has a
  // carrier.
  std::set<std::string> without_carrier;
  // An interface without an entry gets a default server, one that answers, when its first packet
  // is sent.
  std::map<std::string, Server> servers;
  bool sockets_fail = false;

  std::vector<std::string> interfaces() override { return interfaces_; }
  Result<void> set_link(const std::string& name, bool up) override {
    log(std::string(up ? "up " : "down ") + name);
    return {};
  }
  bool has_carrier(const std::string& name) override { return !without_carrier.contains(name); }
  std::optional<MacAddress> mac(const std::string& name) override {
    // The last character of the name keeps the addresses apart: eth1 ends in '1', so its last byte
    // is 0x31. The name must not be empty.
    return MacAddress{0x52, 0x54, 0, 0, 0, static_cast<uint8_t>(name.back())};
  }
  Result<void> set_address(const std::string& name, Ipv4 address, Ipv4 netmask) override {
    log("address " + name + " " + ipv4_text(address) + " " + ipv4_text(netmask));
    return {};
  }
  Result<void> flush_address(const std::string& name) override {
    log("flush " + name);
    return {};
  }
  Result<void> add_default_route(const std::string& name, Ipv4 gateway) override {
    log("route " + name + " " + ipv4_text(gateway));
    return {};
  }
  Result<void> set_hostname(const std::string& name) override {
    log("hostname " + name);
    return {};
  }
  Result<int> dhcp_socket(const std::string& name) override {
    if (sockets_fail) return fail("failed to open a DHCP socket on " + name + ": Operation not permitted");
    int pair[2];
    // Datagrams keep each reply whole, and non-blocking ends mean that a read with no reply
    // waiting returns at once instead of hanging the test.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair");
    // Keyed by the client's end, since the descriptor is all that dhcp_send gets to tell the
    // interfaces apart.
    peers_[pair[0]] = {pair[1], name};
    return pair[0];
  }
  Result<void> dhcp_send(int socket, std::string_view packet) override {
    // Options start at byte 240, after the 236-byte fixed header and the 4-byte magic cookie: code
    // 53 at 240, its length at 241, the type at 242. at() throws on an unknown socket or a packet
    // too short to hold a type.
    const Peer& peer = peers_.at(socket);
    // The client's message type is its first option; the exchange is its xid.
    const auto type = static_cast<DhcpType>(packet.at(242));
    log(std::string(type == DhcpType::Discover ? "DISCOVER " : "REQUEST ") + peer.name);
    Server& server = servers[peer.name];
    if (!server.answers) return {};
    DhcpType answer = DhcpType::Offer;
    // The packet is already logged, so an unanswered DISCOVER still counts in the transcript.
    if (type == DhcpType::Discover && server.silent_discovers > 0) {
      --server.silent_discovers;
      return {};
    }
    // With naks = 1 the first REQUEST sees 1 and is refused, the second sees 0 and is
    // acknowledged. The count then runs below zero, which goes on acknowledging.
    if (type == DhcpType::Request) answer = server.naks-- > 0 ? DhcpType::Nak : DhcpType::Ack;
    // Copying the header and cookie keeps the client's xid and hardware address, so that the reply
    // belongs to its exchange.
    std::string reply(packet.substr(0, 240));
    // Op code 2 marks a reply; the copied byte was that of a request.
    reply[0] = 2;
    // A refusal grants no address, so the field is 0. Otherwise server.address must be a valid
    // dotted address, as the parse result is dereferenced.
    const Ipv4 yiaddr = answer == DhcpType::Nak ? 0 : *parse_ipv4(server.address);
    for (int i = 0; i < 4; ++i) reply[16 + i] = static_cast<char>(yiaddr >> (24 - 8 * i));
    // Option 53 is the message type and 54 the server identifier, 10.0.2.2. The list form keeps
    // the zero bytes, at which a C string would end.
    reply += std::string{53, 1, static_cast<char>(answer), 54, 4, 10, 0, 2, 2};
    if (answer == DhcpType::Offer) {
      // Only the OFFER says the mask, router and DNS: the client keeps them for the ACK.
      reply += std::string{1, 4, '\xff', '\xff', '\xff', 0, 3, 4, 10, 0, 2, 2, 6, 4, 10, 0, 2, 3};
      // Option 15 is the domain name; it becomes the "search test" line of resolv.conf.
      reply += std::string{15, 4, 't', 'e', 's', 't'};
    } else if (answer == DhcpType::Ack) {
      // Option 51 is the lease time, 0x0e10 or 3600 seconds, and option 12 the host name, "guest".
      reply += std::string{51, 4, 0, 0, 0x0e, 0x10, 12, 5, 'g', 'u', 'e', 's', 't'};
    }
    reply += '\xff';
    ::send(peer.fd, reply.data(), reply.size(), 0);
    return {};
  }

 private:
  struct Peer {
    int fd;
    std::string name;
  };
  // The prefix lets a test tell kernel calls from console lines and filter either out.
  void log(const std::string& line) { transcript_.push_back("kernel: " + line); }

  Transcript& transcript_;
  std::vector<std::string> interfaces_;
  std::map<int, Peer> peers_;
};

// The zero wait keeps missing links and interfaces from slowing the tests and shows as "after 0
// s"; the 300 ms show as the "0.3 s" of a lease that never comes.
constexpr NetworkWaits kShortWaits{std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                   std::chrono::milliseconds(20)};

// No more interfaces come.
bool no_more(std::chrono::milliseconds) { return false; }

// The order of the members matters: console is built from transcript, and resolv_conf is a path
// inside t.
struct NetworkFixture : ::testing::Test {
  Transcript transcript;
  FakeConsole console{transcript, {}};
  testing::TempTree t;
  std::string resolv_conf = t.path("resolv.conf").string();
};

TEST_F(NetworkFixture, StaticAddressThenTakenDownBeforeTheSwitch) {
  FakeNetworkKernel kernel(transcript, {"eth0", "eth1"});
  Network network(kernel, console, resolv_conf, kShortWaits);
  network.bring_up(parse_network_options("ip=10.0.2.15::10.0.2.2:255.255.255.0:tovrel:eth1:off:10.0.2.3"), no_more);
  EXPECT_TRUE(network.up());
  EXPECT_EQ(testing::read_file(resolv_conf), "nameserver 10.0.2.3\n");
  network.take_down();
  EXPECT_FALSE(network.up());
  EXPECT_EQ(transcript, (Transcript{
                            "kernel: up eth1",
                            "kernel: address eth1 10.0.2.15 255.255.255.0",
                            "kernel: route eth1 10.0.2.2",
                            "kernel: hostname tovrel",
                            "eth1: 10.0.2.15/24 (ip=10.0.2.15::10.0.2.2:255.255.255.0:tovrel:eth1:off:10.0.2.3), "
                            "gateway 10.0.2.2, host name tovrel",
                            "kernel: flush eth1",
                            "kernel: down eth1",
                            "eth1: address 10.0.2.15/24 flushed, link down before the switch",
                        }));
}

// Any interface: DHCP on each with a link at once, the first acknowledged wins; the mask, router
// and DNS servers of the OFFER hold for an ACK that leaves them out; ip='s host name wins over
// the lease's. Every link that went up goes down, with or without an address.
TEST_F(NetworkFixture, DhcpOnAnyInterfaceTakesTheFirstLease) {
  FakeNetworkKernel kernel(transcript, {"eth0", "eth1", "eth2"});
  kernel.without_carrier = {"eth0"};
  kernel.servers["eth1"].answers = false;
  // The refusal sends the client back to a new DISCOVER, not straight to another REQUEST, as the
  // expected lines show.
  kernel.servers["eth2"].naks = 1;
  kernel.servers["eth2"].address = "10.0.2.16";
  Network network(kernel, console, resolv_conf, kShortWaits);
  network.bring_up(parse_network_options("ip=::::box::dhcp"), no_more);
  EXPECT_TRUE(network.up());
  EXPECT_EQ(testing::read_file(resolv_conf), "search test\nnameserver 10.0.2.3\n");
  network.take_down();

  // eth1's server never answers, so the number of DISCOVERs sent there depends on timing. Those
  // lines are dropped and the rest is compared in full order.
  Transcript said;
  std::copy_if(transcript.begin(), transcript.end(), std::back_inserter(said),
               [](const std::string& line) { return !line.starts_with("kernel: DISCOVER eth1"); });
  EXPECT_EQ(said, (Transcript{
                      "kernel: up eth0",
                      "kernel: up eth1",
                      "kernel: up eth2",
                      "eth0: no link after 0 s: not configured",
                      "kernel: DISCOVER eth2",
                      "kernel: REQUEST eth2",
                      "eth2: DHCP server 10.0.2.2 refused 10.0.2.16: asking again",
                      "kernel: DISCOVER eth2",
                      "kernel: REQUEST eth2",
                      "kernel: address eth2 10.0.2.16 255.255.255.0",
                      "kernel: route eth2 10.0.2.2",
                      "kernel: hostname box",
                      "eth2: 10.0.2.16/24 by DHCP from 10.0.2.2, lease 3600 s, gateway 10.0.2.2, host name box",
                      "kernel: down eth0",
                      "eth0: link down before the switch",
                      "kernel: down eth1",
                      "eth1: link down before the switch",
                      "kernel: flush eth2",
                      "kernel: down eth2",
                      "eth2: address 10.0.2.16/24 flushed, link down before the switch",
                  }));
}

// A DISCOVER that goes unanswered is sent again; the lease's host name is taken without one of ip=.
TEST_F(NetworkFixture, DhcpSendsAgainUntilAnswered) {
  FakeNetworkKernel kernel(transcript, {"eth0"});
  kernel.servers["eth0"].silent_discovers = 2;
  Network network(kernel, console, resolv_conf, kShortWaits);
  network.bring_up(parse_network_options("ip=:::::eth0:dhcp"), no_more);
  EXPECT_TRUE(network.up());
  // Two DISCOVERs left unanswered and the one that gets the OFFER make three.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "kernel: DISCOVER eth0"), 3);
  // The host name field of this ip= is empty, so the name in the ACK is the one set.
  EXPECT_NE(std::find(transcript.begin(), transcript.end(), "kernel: hostname guest"), transcript.end());
}

// Nothing stops the boot: an interface that is not there, a lease that never comes, a socket that
// cannot be opened; each is one line, and the network is not up.
TEST_F(NetworkFixture, WhatFailsIsALine) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    std::string cmdline;
    bool sockets_fail;
    Transcript said;
  };
  const Case cases[] = {
      {"no such interface", {"eth0"}, "ip=:::::eth1:dhcp", false,
       {"ip=:::::eth1:dhcp: no interface eth1 after 0 s (only eth0): going on without it"}},
      {"no interface at all", {}, "ip=dhcp", false, {"ip=dhcp: no network interface after 0 s (none): going on without it"}},
      {"no lease", {"eth0"}, "ip=:::::eth0:dhcp", false,
       {"eth0: no DHCP lease after 0.3 s (ip=:::::eth0:dhcp): going on without it"}},
      {"no socket", {"eth0"}, "ip=dhcp", true,
       {"eth0: failed to open a DHCP socket on eth0: Operation not permitted: no DHCP on it"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own transcript and console, so no line carries over to the next;
    // resolv_conf is shared by the rows.
    Transcript lines;
    FakeConsole quiet_console{lines, {}};
    FakeNetworkKernel kernel(lines, c.interfaces);
    // Matters only to the "no lease" row: the others have no usable interface or no socket, so no
    // packet is sent.
    kernel.servers["eth0"].answers = false;
    kernel.sockets_fail = c.sockets_fail;
    Network network(kernel, quiet_console, resolv_conf, kShortWaits);
    network.bring_up(parse_network_options(c.cmdline), no_more);
    EXPECT_FALSE(network.up());
    // Only what the console shows is compared; link changes and the varying number of DISCOVERs
    // are left out.
    Transcript said;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(said),
                 [](const std::string& line) { return !line.starts_with("kernel: "); });
    EXPECT_EQ(said, c.said);
  }
  // Checked once after the loop: no row may have written the file.
  EXPECT_FALSE(std::filesystem::exists(resolv_conf));
}

}  // namespace
}  // namespace tovrel::init
