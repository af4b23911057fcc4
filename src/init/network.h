#pragma once
// The init's network: the interfaces that ip= names brought up, a static address or a DHCP
// lease on each, and all of it taken down again before the switch, so that the real system's own
// network setup finds the interfaces as at a cold boot. Nothing here stops the boot: an
// interface that never appears, has no link or gets no lease is a line on the console.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/error.h"
#include "init/console.h"
#include "init/dhcp_message.h"
#include "init/ip_config.h"

namespace tovrel::init {

// The kernel's side of the interfaces. Names are the kernel's ("eth0").
class NetworkKernel {
 public:
  virtual ~NetworkKernel() = default;
  // Every interface but the loopback, in the kernel's index order.
  virtual std::vector<std::string> interfaces() = 0;
  virtual Result<void> set_link(const std::string& name, bool up) = 0;
  virtual bool has_carrier(const std::string& name) = 0;
  virtual std::optional<MacAddress> mac(const std::string& name) = 0;
  virtual Result<void> set_address(const std::string& name, Ipv4 address, Ipv4 netmask) = 0;
  // Removes the interface's IPv4 address; its routes go with it.
  virtual Result<void> flush_address(const std::string& name) = 0;
  virtual Result<void> add_default_route(const std::string& name, Ipv4 gateway) = 0;
  virtual Result<void> set_hostname(const std::string& name) = 0;
  // A non-blocking UDP socket on port 68 bound to the interface, that may send broadcasts;
  // closed by the caller. Each recv(2) on it is one message from a server.
  virtual Result<int> dhcp_socket(const std::string& name) = 0;
  // Sends a client's message to the servers (port 67, broadcast) through a socket of dhcp_socket.
  virtual Result<void> dhcp_send(int socket, std::string_view packet) = 0;
};

// The kernel's own interfaces, through ioctl(2) on an AF_INET socket.
class SystemNetworkKernel : public NetworkKernel {
 public:
  std::vector<std::string> interfaces() override;
  Result<void> set_link(const std::string& name, bool up) override;
  bool has_carrier(const std::string& name) override;
  std::optional<MacAddress> mac(const std::string& name) override;
  Result<void> set_address(const std::string& name, Ipv4 address, Ipv4 netmask) override;
  Result<void> flush_address(const std::string& name) override;
  Result<void> add_default_route(const std::string& name, Ipv4 gateway) override;
  Result<void> set_hostname(const std::string& name) override;
  Result<int> dhcp_socket(const std::string& name) override;
  Result<void> dhcp_send(int socket, std::string_view packet) override;
};

// How long the init waits for an interface's link, and for a DHCP lease on the interfaces of
// one ip=; a DHCP message unanswered is sent again after `dhcp_retry`, then twice as long, up to
// four times as long.
struct NetworkWaits {
  std::chrono::milliseconds carrier = std::chrono::seconds(5);
  std::chrono::milliseconds dhcp = std::chrono::seconds(15);
  std::chrono::milliseconds dhcp_retry = std::chrono::seconds(1);
};

// Waits a little for more interfaces to appear (their drivers are loading): false once none
// more can come, or the wait has gone on long enough.
using InterfaceWait = std::function<bool(std::chrono::milliseconds)>;

class Network {
 public:
  // `resolv_conf` is where the DNS servers go ("/etc/resolv.conf" at boot).
  Network(NetworkKernel& kernel, BootConsole& console, std::string resolv_conf, NetworkWaits waits = {});

  // Brings up what `options` asks, each ip= in turn, waiting for its interfaces with `wait`.
  void bring_up(const NetworkOptions& options, const InterfaceWait& wait);

  // Whether an interface has an address: a server in the image may listen on it.
  bool up() const;

  // Flushes the addresses and takes down every link bring_up brought up, saying so per interface.
  void take_down();

 private:
  struct Link {
    std::string name;
    std::optional<Ipv4> address;
    int prefix = 0;
  };
  struct Lease {
    std::string name;
    DhcpReply reply;
  };

  std::vector<std::string> wait_for_interfaces(const IpConfig& config, const InterfaceWait& wait);
  std::vector<std::string> links_up(const std::vector<std::string>& names);
  void configure(const IpConfig& config, const std::string& name, Ipv4 address, Ipv4 netmask,
                 std::optional<Ipv4> gateway, const std::string& hostname, const std::string& how);
  std::optional<Lease> dhcp(const IpConfig& config, const std::vector<std::string>& names);
  Link* link(const std::string& name);
  void write_resolv_conf();

  NetworkKernel& kernel_;
  BootConsole& console_;
  std::string resolv_conf_;
  NetworkWaits waits_;
  std::vector<Link> links_;
  std::vector<Ipv4> dns_;
  std::string domain_;
};

}  // namespace tovrel::init
