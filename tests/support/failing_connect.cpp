#include "failing_connect.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace {

// A rule: the address, port and error of a connect() that misbehaves, packed
// so that every thread reads them at once; 0 while there is none.
std::atomic<std::uint64_t> failing{0};
// The delayed address and port, packed with no error, and the delay.
std::atomic<std::uint64_t> delayed{0};
std::atomic<std::chrono::milliseconds::rep> delay_ms{0};

std::uint64_t pack(std::uint32_t address, std::uint16_t port, int error) {
  return (std::uint64_t{address} << 32) | (std::uint64_t{port} << 16) |
         static_cast<std::uint16_t>(error);
}

// Whether `rule` names the IPv4 address and port of `address`.
bool applies(std::uint64_t rule, const sockaddr* address, socklen_t length) {
  if (rule == 0 || address == nullptr || address->sa_family != AF_INET ||
      length < sizeof(sockaddr_in)) {
    return false;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  return pack(ntohl(v4->sin_addr.s_addr), ntohs(v4->sin_port), 0) == (rule & ~0xFFFFull);
}

// Puts the rule for `ip`, `port` and `error` in force, while none is.
void set_rule(std::atomic<std::uint64_t>& rule, const std::string& ip, std::uint16_t port,
              int error, const char* kind) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ip);
  }
  std::uint64_t none = 0;
  if (!rule.compare_exchange_strong(none, pack(ntohl(parsed.s_addr), port, error))) {
    throw std::logic_error(std::string("another ") + kind + " is in force");
  }
}

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

}  // namespace

// Linked into a test program, this connect() stands in for the C library's
// for all of the program's own code; the library's is called for the rest.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto system_connect =
      reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  if (const std::uint64_t rule = failing.load(); applies(rule, address, length)) {
    errno = static_cast<int>(rule & 0xFFFF);
    return -1;
  }
  if (applies(delayed.load(), address, length)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
  }
  if (system_connect == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return system_connect(fd, address, length);
}

namespace tavi::test {

FailingConnect::FailingConnect(const std::string& ip, std::uint16_t port, int error) {
  if (error <= 0 || error > 0xFFFF) throw std::invalid_argument("not an error number");
  set_rule(failing, ip, port, error, "FailingConnect");
}

FailingConnect::~FailingConnect() { failing.store(0); }

DelayedConnect::DelayedConnect(const std::string& ip, std::uint16_t port,
                               std::chrono::milliseconds delay) {
  if (delay.count() <= 0) throw std::invalid_argument("not a delay");
  set_rule(delayed, ip, port, 0, "DelayedConnect");
  delay_ms.store(delay.count());
}

DelayedConnect::~DelayedConnect() { delayed.store(0); }

}  // namespace tavi::test
