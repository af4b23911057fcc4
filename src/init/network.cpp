/*
 * Brings up the network at boot from ip= settings and takes it down again before the switch to the
 * real root. SystemNetworkKernel does the system calls, one short-lived socket per ioctl
 * operation; Network decides the order. For each setting, bring_up waits for interfaces, takes
 * links up, gets an address from the setting or by DHCP, and passes it to configure. Links and
 * their addresses collect in links_, which take_down later undoes, while DNS servers and the
 * search domain collect over the settings and are written out once at the end. Most failures are
 * reported on the console and passed over, so boot goes on.
 */
#include "init/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "formats/text.h"
#include "init/read_file.h"

namespace tovrel::init {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNetDir = "/sys/class/net";
constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
// Both the pause between looks for an interface and the one between looks for a carrier.
constexpr auto kLinkPoll = milliseconds(50);
// A REQUEST that gets no answer in this many tries starts over with a DISCOVER.
constexpr int kRequestTries = 3;

long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// "5 s", or "0.2 s" for a wait shorter than a second.
std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  // The tenth is cut, not rounded: 1290 ms gives 1290 / 1000 = 1 and 290 / 100 = 2, so "1.2 s".
  return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + " s";
}

// Reads errno at the time of the call, so nothing that may change errno can come between the
// failed system call and this.
Error os_failure(const std::string& what) { return Error::os(errno).context(what); }

// An AF_INET socket for the interface ioctls, closed at the end of the scope.
class IoctlSocket {
 public:
  // A failed socket() is not reported here: call() then returns false, with errno still telling
  // why.
  IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  IoctlSocket(const IoctlSocket&) = delete;
  IoctlSocket& operator=(const IoctlSocket&) = delete;
  // ioctl(2) with the request on `name`; errno tells why on false.
  bool call(unsigned long request, ifreq& ifr) const { return fd_ >= 0 && ::ioctl(fd_, request, &ifr) == 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The struct starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always ends in
// NUL; a longer one is cut.
ifreq request_for(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

sockaddr_in inet_address(Ipv4 address, uint16_t port = 0) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(address);
  sin.sin_port = htons(port);
  return sin;
}

void put_address(sockaddr& target, Ipv4 address) {
  const sockaddr_in sin = inet_address(address);
  // Copied as bytes, since sockaddr and sockaddr_in have the same size but are different types to
  // the compiler.
  std::memcpy(&target, &sin, sizeof sin);
}

uint32_t random_xid() {
  uint32_t xid = 0;
  // Early in boot the kernel's random pool may not be ready. GRND_NONBLOCK then fails instead of
  // holding up the boot, and the clock mixed with the process id serves: an xid has to differ
  // between exchanges, not be secret.
  if (::getrandom(&xid, sizeof xid, GRND_NONBLOCK) != sizeof xid) {
    xid = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) ^ static_cast<uint32_t>(::getpid());
  }
  return xid;
}

std::string lease_text(const DhcpReply& reply) {
  std::string text;
  if (reply.server) text += " from " + ipv4_text(*reply.server);
  if (reply.lease_seconds) text += ", lease " + std::to_string(*reply.lease_seconds) + " s";
  return text;
}

}  // namespace

std::vector<std::string> SystemNetworkKernel::interfaces() {
  std::vector<std::pair<long, std::string>> found;
  for (const auto& name : names_in(kNetDir)) {
    const std::string dir = std::string(kNetDir) + "/" + name;
    // Interfaces without a device behind them (lo, tunnels, bridges) are not a machine's NICs.
    if (::access((dir + "/device").c_str(), F_OK) != 0) continue;
    const auto index = read_first_line(dir + "/ifindex");
    // The index comes first in the pair so that the sort follows the kernel's numbering, with 2
    // before 10; an interface whose index cannot be read counts as 0 and goes to the front.
    // Callers rely on this order: a static address goes on the first name with a link.
    found.emplace_back(index ? std::strtol(index->c_str(), nullptr, 10) : 0, name);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [index, name] : found) names.push_back(std::move(name));
  return names;
}

Result<void> SystemNetworkKernel::set_link(const std::string& name, bool up) {
  IoctlSocket sock;
  ifreq ifr = request_for(name);
  // The flags are read first because SIOCSIFFLAGS sets them as a whole: writing IFF_UP alone would
  // clear the others.
  if (!sock.call(SIOCGIFFLAGS, ifr)) return fail(os_failure("failed to read the flags of " + name));
  ifr.ifr_flags = static_cast<short>(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
  if (!sock.call(SIOCSIFFLAGS, ifr)) {
    return fail(os_failure(std::string("failed to take ") + (up ? "up " : "down ") + name));
  }
  return {};
}

bool SystemNetworkKernel::has_carrier(const std::string& name) {
  IoctlSocket sock;
  ifreq ifr = request_for(name);
  // IFF_RUNNING shows only on an interface that is up, so set_link has to come first. A failed
  // ioctl counts as no carrier.
  return sock.call(SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_RUNNING) != 0;
}

std::optional<MacAddress> SystemNetworkKernel::mac(const std::string& name) {
  IoctlSocket sock;
  ifreq ifr = request_for(name);
  if (!sock.call(SIOCGIFHWADDR, ifr)) return std::nullopt;
  MacAddress mac{};
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

// The address has to go first: setting it makes the kernel choose a netmask by address class,
// which the next call replaces. The three addresses share one union in ifreq, so each is filled in
// just before its own call, while the name stays in place.
Result<void> SystemNetworkKernel::set_address(const std::string& name, Ipv4 address, Ipv4 netmask) {
  IoctlSocket sock;
  ifreq ifr = request_for(name);
  put_address(ifr.ifr_addr, address);
  if (!sock.call(SIOCSIFADDR, ifr)) return fail(os_failure("failed to set the address of " + name));
  put_address(ifr.ifr_netmask, netmask);
  if (!sock.call(SIOCSIFNETMASK, ifr)) return fail(os_failure("failed to set the netmask of " + name));
  put_address(ifr.ifr_broadaddr, address | ~netmask);
  if (!sock.call(SIOCSIFBRDADDR, ifr)) return fail(os_failure("failed to set the broadcast address of " + name));
  return {};
}

Result<void> SystemNetworkKernel::flush_address(const std::string& name) {
  // Setting 0.0.0.0 removes the interface's address, and the routes through it.
  IoctlSocket sock;
  ifreq ifr = request_for(name);
  put_address(ifr.ifr_addr, 0);
  if (!sock.call(SIOCSIFADDR, ifr)) return fail(os_failure("failed to remove the address of " + name));
  return {};
}

Result<void> SystemNetworkKernel::add_default_route(const std::string& name, Ipv4 gateway) {
  IoctlSocket sock;
  rtentry route{};
  put_address(route.rt_dst, 0);
  put_address(route.rt_genmask, 0);
  put_address(route.rt_gateway, gateway);
  route.rt_flags = RTF_UP | RTF_GATEWAY;
  // rt_dev is a plain char pointer, so it needs a writable copy of the name that lives until the
  // ioctl returns.
  std::string device = name;
  route.rt_dev = device.data();
  if (sock.fd() < 0 || ::ioctl(sock.fd(), SIOCADDRT, &route) != 0) {
    return fail(os_failure("failed to add the default route through " + ipv4_text(gateway)));
  }
  return {};
}

Result<void> SystemNetworkKernel::set_hostname(const std::string& name) {
  if (::sethostname(name.data(), name.size()) != 0) return fail(os_failure("failed to set the host name"));
  return {};
}

// Returns a non-blocking descriptor that the caller has to close. Binding to the device keeps the
// exchanges on several interfaces apart, and lets packets out before the interface has an address.
// SO_REUSEADDR lets each of those sockets have the client port, and SO_BROADCAST is needed for
// dhcp_send.
Result<int> SystemNetworkKernel::dhcp_socket(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(os_failure("failed to open a DHCP socket"));
  const int on = 1;
  const sockaddr_in any = inet_address(INADDR_ANY, kClientPort);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), name.size()) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    // close() may change errno, which os_failure reads below.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return fail(os_failure("failed to open a DHCP socket on " + name));
  }
  return fd;
}

Result<void> SystemNetworkKernel::dhcp_send(int socket, std::string_view packet) {
  // Broadcast, because the client has no address yet and does not know the server's.
  const sockaddr_in to = inet_address(INADDR_BROADCAST, kServerPort);
  if (::sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    return fail(os_failure("failed to send"));
  }
  return {};
}

Network::Network(NetworkKernel& kernel, BootConsole& console, std::string resolv_conf, NetworkWaits waits)
    : kernel_(kernel), console_(console), resolv_conf_(std::move(resolv_conf)), waits_(waits) {}

// Only configure() records an address, so a link that is up without one does not count.
bool Network::up() const {
  return std::any_of(links_.begin(), links_.end(), [](const Link& l) { return l.address.has_value(); });
}

// Null for a name that links_ does not hold. The pointer goes into links_, so use it before links_
// changes.
Network::Link* Network::link(const std::string& name) {
  const auto found = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.name == name; });
  return found == links_.end() ? nullptr : &*found;
}

// The interfaces of `config` once they are there: its device, or every one for "any".
std::vector<std::string> Network::wait_for_interfaces(const IpConfig& config, const InterfaceWait& wait) {
  // The clock serves only the message: how long to wait is up to the callback, which ends the wait
  // by returning false. The interfaces are looked at before the first call, so one that is already
  // there costs no wait.
  const auto start = Clock::now();
  for (;;) {
    auto names = kernel_.interfaces();
    if (!config.device.empty()) {
      if (std::find(names.begin(), names.end(), config.device) != names.end()) return {config.device};
    } else if (!names.empty()) {
      return names;
    }
    if (!wait(kLinkPoll)) {
      const std::string what = config.device.empty() ? "no network interface" : "no interface " + config.device;
      console_.say(config.text + ": " + what + " after " + std::to_string(whole_seconds(Clock::now() - start)) +
                   " s (" + (names.empty() ? "none" : "only " + join(names, ", ")) + "): going on without it");
      return {};
    }
  }
}

// Takes the links up and waits for their carrier, up to waits_.carrier together; returns those
// with one.
std::vector<std::string> Network::links_up(const std::vector<std::string>& names) {
  std::vector<std::string> pending;
  for (const auto& name : names) {
    if (link(name)) {
      console_.say(name + ": already configured by an earlier ip=: leaving it as it is");
      continue;
    }
    if (auto r = kernel_.set_link(name, true); !r) {
      console_.say(name + ": " + r.error().chain());
      continue;
    }
    // Recorded as soon as it is up, before any carrier or address, so that take_down also takes
    // down links that came to nothing.
    links_.push_back({name, std::nullopt, 0});
    pending.push_back(name);
  }
  std::vector<std::string> ready;
  // One deadline for all the links, so three dead ports cost no more than one. It is checked after
  // the look at the carriers, so even a wait of zero looks once.
  const auto deadline = Clock::now() + waits_.carrier;
  for (;;) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (kernel_.has_carrier(*it)) {
        ready.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (pending.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kLinkPoll);
  }
  for (const auto& name : pending) {
    console_.say(name + ": no link after " + seconds_text(waits_.carrier) + ": not configured");
  }
  // In the kernel's order, whatever order the carriers came in.
  std::vector<std::string> ordered;
  for (const auto& name : names) {
    if (std::find(ready.begin(), ready.end(), name) != ready.end()) ordered.push_back(name);
  }
  return ordered;
}

void Network::configure(const IpConfig& config, const std::string& name, Ipv4 address, Ipv4 netmask,
                        std::optional<Ipv4> gateway, const std::string& hostname, const std::string& how) {
  // Without an address nothing else can work, so this failure ends the method. A route or host
  // name that fails is only reported, and the line at the end names just what took effect.
  if (auto r = kernel_.set_address(name, address, netmask); !r) {
    console_.say(name + ": " + r.error().chain() + " (" + config.text + ")");
    return;
  }
  // The prefix is used for messages only; the kernel was given the mask itself.
  const int prefix = netmask_prefix(netmask).value_or(32);
  if (Link* l = link(name)) {
    l->address = address;
    l->prefix = prefix;
  }
  std::string line = name + ": " + ipv4_text(address) + "/" + std::to_string(prefix) + how;
  if (gateway) {
    if (auto r = kernel_.add_default_route(name, *gateway); !r) {
      console_.say(name + ": " + r.error().chain());
    } else {
      line += ", gateway " + ipv4_text(*gateway);
    }
  }
  if (!hostname.empty()) {
    if (auto r = kernel_.set_hostname(hostname); !r) {
      console_.say(name + ": " + r.error().chain());
    } else {
      line += ", host name " + hostname;
    }
  }
  console_.note(line);
}

void Network::bring_up(const NetworkOptions& options, const InterfaceWait& wait) {
  for (const auto& config : options.interfaces) {
    const auto names = links_up(wait_for_interfaces(config, wait));
    if (names.empty()) continue;
    // client and netmask are read without a check: a setting without dhcp must carry both.
    if (!config.dhcp) {
      // A static address goes on the first interface with a link.
      configure(config, names.front(), *config.client, *config.netmask, config.gateway, config.hostname,
                " (" + config.text + ")");
      for (const Ipv4 server : config.dns) dns_.push_back(server);
      continue;
    }
    const auto lease = dhcp(config, names);
    if (!lease) continue;
    const DhcpReply& reply = lease->reply;
    // What the setting says goes before what the lease says, here and for the gateway, host name
    // and DNS servers. The mask implied by the address class is the last resort.
    const Ipv4 netmask = config.netmask.value_or(reply.netmask.value_or(class_netmask(reply.address)));
    const auto gateway = config.gateway ? config.gateway : reply.router;
    const std::string& hostname = config.hostname.empty() ? reply.hostname : config.hostname;
    configure(config, lease->name, reply.address, netmask, gateway, hostname, " by DHCP" + lease_text(reply));
    for (const Ipv4 server : config.dns.empty() ? reply.dns : config.dns) dns_.push_back(server);
    // The first lease that names a domain decides it.
    if (domain_.empty()) domain_ = reply.domain;
  }
  // With no DNS server known the file is left untouched, even if a lease gave a domain.
  if (!dns_.empty()) write_resolv_conf();
}

void Network::write_resolv_conf() {
  std::string text;
  if (!domain_.empty()) text += "search " + domain_ + "\n";
  std::vector<Ipv4> written;
  for (const Ipv4 server : dns_) {
    // Two interfaces on one network often give the same server; it is listed once, at its first
    // place.
    if (std::find(written.begin(), written.end(), server) != written.end()) continue;
    written.push_back(server);
    text += "nameserver " + ipv4_text(server) + "\n";
  }
  const int fd = ::open(resolv_conf_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    console_.say("failed to write " + resolv_conf_ + ": " + Error::os(errno).message());
  }
  if (fd >= 0) ::close(fd);
}

// One DHCP exchange on each interface at once; the first to be acknowledged wins.
std::optional<Network::Lease> Network::dhcp(const IpConfig& config, const std::vector<std::string>& names) {
  // The state of one interface. With requesting false it sends DISCOVER and waits for an OFFER;
  // with it true it sends REQUEST for the address in offer and waits for an ACK. next is when to
  // send again, and interval the pause after that.
  struct Exchange {
    std::string name;
    int fd = -1;
    MacAddress mac{};
    uint32_t xid = 0;
    bool requesting = false;
    int requests = 0;
    DhcpReply offer;
    Clock::time_point next;
    Clock::duration interval;
  };
  const auto start = Clock::now();
  std::vector<Exchange> exchanges;
  for (const auto& name : names) {
    Exchange e;
    e.name = name;
    const auto mac = kernel_.mac(name);
    auto fd = kernel_.dhcp_socket(name);
    if (!mac || !fd) {
      // Either part may have failed; if only the hardware address did, the socket is open and has
      // to be closed here, as this interface never joins exchanges.
      console_.say(name + ": " + (fd ? "cannot read its hardware address" : fd.error().chain()) + ": no DHCP on it");
      if (fd) ::close(*fd);
      continue;
    }
    e.fd = *fd;
    e.mac = *mac;
    e.xid = random_xid();
    e.next = start;
    e.interval = waits_.dhcp_retry;
    exchanges.push_back(std::move(e));
  }
  std::optional<Lease> lease;
  const auto deadline = start + waits_.dhcp;
  char buffer[4096];
  while (!lease && !exchanges.empty() && Clock::now() < deadline) {
    const auto now = Clock::now();
    auto wake = deadline;
    for (auto& e : exchanges) {
      if (now >= e.next) {
        // The count is compared before it goes up: the tries at 0, 1 and 2 send a REQUEST, and
        // when the fourth falls due the count is 3, so a DISCOVER goes out instead, under a new
        // xid.
        if (e.requesting && e.requests++ >= kRequestTries) {
          e.requesting = false;
          e.xid = random_xid();
        }
        DhcpRequest request;
        request.type = e.requesting ? DhcpType::Request : DhcpType::Discover;
        request.xid = e.xid;
        request.mac = e.mac;
        // The field has 16 bits: without the limit, 65536 s would wrap round to 0.
        request.seconds = static_cast<uint16_t>(std::min<long>(whole_seconds(now - start), 0xffff));
        request.hostname = config.hostname;
        if (e.requesting) {
          request.requested = e.offer.address;
          request.server = e.offer.server;
        }
        if (auto r = kernel_.dhcp_send(e.fd, build_dhcp_request(request)); !r) {
          console_.say(e.name + ": DHCP " + (e.requesting ? "REQUEST: " : "DISCOVER: ") + r.error().chain());
        }
        e.next = now + e.interval;
        // Doubles up to four times the first pause: with a retry of 1 s, unanswered packets go out
        // at 0, 1, 3, 7 and 11 s.
        e.interval = std::min<Clock::duration>(e.interval * 2, waits_.dhcp_retry * 4);
      }
      wake = std::min(wake, e.next);
    }
    std::vector<pollfd> fds;
    // Same order as exchanges, so that index i means the same interface in both.
    for (const auto& e : exchanges) fds.push_back({e.fd, POLLIN, 0});
    const auto timeout = std::chrono::duration_cast<milliseconds>(wake - Clock::now()).count();
    // The cast cuts off part of a millisecond; the added 1 keeps poll from returning just before
    // the next send is due and spinning until then.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(timeout, 0) + 1)) <= 0) continue;
    for (size_t i = 0; i < fds.size() && !lease; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      Exchange& e = exchanges[i];
      // Reads until the socket is empty, which shows as recv failing. This needs a non-blocking
      // socket from dhcp_socket: a blocking one would hang here, past the deadline.
      for (;;) {
        const ssize_t got = ::recv(e.fd, buffer, sizeof buffer, 0);
        if (got < 0) break;
        const auto reply = parse_dhcp_reply(std::string_view(buffer, static_cast<size_t>(got)), e.xid, e.mac);
        if (!reply) continue;
        // An offer of no address (0.0.0.0) is none.
        if (reply->type == DhcpType::Offer && !e.requesting && reply->address != 0) {
          // The first offer is taken; later ones are ignored while requesting is true. Setting
          // next to now sends the REQUEST on the next pass of the outer loop, with a fresh count
          // and pause.
          e.offer = *reply;
          e.requesting = true;
          e.requests = 0;
          e.interval = waits_.dhcp_retry;
          e.next = Clock::now();
        } else if (reply->type == DhcpType::Ack && e.requesting) {
          // What the ACK leaves out, the OFFER said.
          DhcpReply ack = *reply;
          if (!ack.netmask) ack.netmask = e.offer.netmask;
          if (!ack.router) ack.router = e.offer.router;
          if (ack.dns.empty()) ack.dns = e.offer.dns;
          if (!ack.server) ack.server = e.offer.server;
          if (ack.hostname.empty()) ack.hostname = e.offer.hostname;
          if (ack.domain.empty()) ack.domain = e.offer.domain;
          // Setting the lease ends all three loops, so an ACK waiting on another interface is not
          // read.
          lease = Lease{e.name, std::move(ack)};
          break;
        } else if (reply->type == DhcpType::Nak && e.requesting) {
          console_.say(e.name + ": DHCP server " + (reply->server ? ipv4_text(*reply->server) : "?") +
                       " refused " + ipv4_text(e.offer.address) + ": asking again");
          // The refused address is dropped and the exchange starts again from DISCOVER, at once.
          e.requesting = false;
          e.xid = random_xid();
          e.interval = waits_.dhcp_retry;
          e.next = Clock::now();
        }
      }
    }
  }
  // The winner's socket is closed too: nothing here renews a lease.
  for (const auto& e : exchanges) ::close(e.fd);
  // If no exchange could start, each interface has already said why.
  if (!lease && !exchanges.empty()) {
    std::vector<std::string> tried;
    for (const auto& e : exchanges) tried.push_back(e.name);
    console_.say(join(tried, ", ") + ": no DHCP lease after " + seconds_text(waits_.dhcp) + " (" + config.text +
                 "): going on without it");
  }
  return lease;
}

void Network::take_down() {
  for (const auto& l : links_) {
    std::string line = l.name + ": ";
    if (l.address) {
      // A failed flush is reported, but the link is still taken down.
      if (auto r = kernel_.flush_address(l.name); !r) {
        console_.say(l.name + ": " + r.error().chain());
      } else {
        line += "address " + ipv4_text(*l.address) + "/" + std::to_string(l.prefix) + " flushed, ";
      }
    }
    if (auto r = kernel_.set_link(l.name, false); !r) {
      console_.say(l.name + ": " + r.error().chain());
      continue;
    }
    console_.note(line + "link down before the switch");
  }
  // After this up() is false, and a second call does nothing.
  links_.clear();
}

}  // namespace tovrel::init
