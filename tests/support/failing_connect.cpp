#include "failing_connect.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace {

// The failing address, port and error, packed so that every thread reads
// them at once: 0 while none fails.
std::atomic<std::uint64_t> failing{0};

std::uint64_t pack(std::uint32_t address, std::uint16_t port, int error) {
  return (std::uint64_t{address} << 32) | (std::uint64_t{port} << 16) |
         static_cast<std::uint16_t>(error);
}

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

}  // namespace

// Linked into a test program, this connect() stands in for the C library's
// for all of the program's own code; the library's is called for the rest.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto system_connect =
      reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  const std::uint64_t rule = failing.load();
  if (rule != 0 && address != nullptr && address->sa_family == AF_INET &&
      length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (pack(ntohl(v4->sin_addr.s_addr), ntohs(v4->sin_port), 0) == (rule & ~0xFFFFull)) {
      errno = static_cast<int>(rule & 0xFFFF);
      return -1;
    }
  }
  if (system_connect == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return system_connect(fd, address, length);
}

namespace tavi::test {

FailingConnect::FailingConnect(const std::string& ip, std::uint16_t port, int error) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ip);
  }
  if (error <= 0 || error > 0xFFFF) throw std::invalid_argument("not an error number");
  std::uint64_t none = 0;
  if (!failing.compare_exchange_strong(none, pack(ntohl(parsed.s_addr), port, error))) {
    throw std::logic_error("another FailingConnect is in force");
  }
}

FailingConnect::~FailingConnect() { failing.store(0); }

}  // namespace tavi::test
