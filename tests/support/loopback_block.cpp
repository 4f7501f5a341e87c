#include "loopback_block.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tavi::test {

namespace {

constexpr unsigned FIRST_SECOND_OCTET = 100;
constexpr unsigned BLOCKS = 100 * 256;

LoopbackBlock block_at(unsigned index) {
  return {static_cast<std::uint8_t>(FIRST_SECOND_OCTET + index / 256),
          static_cast<std::uint8_t>(index % 256)};
}

// A lease is a Unix socket bound to a name of the abstract namespace, one
// name per block. Nothing of it is on disk, so no file planted in a folder
// every user can write can take it, redirect it or be changed by it; only a
// socket bound to the same name holds it, unlike an address or a port, which
// any socket may take. The names carry no owner or mode, so runs with and
// without root share them, and the system frees a name when its socket's
// last descriptor closes, which at the latest is when the process ends,
// however it ends. Like the loopback addresses themselves, the names belong
// to the network namespace.
struct LeaseName {
  sockaddr_un address{};
  socklen_t length = 0;
};

LeaseName lease_name(unsigned index) {
  const std::string name = "tavi-test-loopback-lease-" + block_at(index).address(0);
  LeaseName lease;
  lease.address.sun_family = AF_UNIX;
  // sun_path[0] stays '\0': the name is abstract, and its length says where
  // it ends.
  std::memcpy(lease.address.sun_path + 1, name.data(), name.size());
  lease.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return lease;
}

const sockaddr* as_sockaddr(const LeaseName& name) {
  return reinterpret_cast<const sockaddr*>(&name.address);
}

// 0 once this process holds the block at `index`: the socket then stays open,
// and listening, until the process ends. Otherwise the error that kept it
// from it, EADDRINUSE while another process holds it.
int try_lease(unsigned index) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const LeaseName name = lease_name(index);
  // Listening lets a run that finds the block taken ask who holds it.
  if (::bind(fd, as_sockaddr(name), name.length) != 0 || ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  return 0;
}

// The process holding the block at `index`, as its lease's socket tells a
// connection; nothing when it cannot be asked.
std::optional<pid_t> holder(unsigned index) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  const LeaseName name = lease_name(index);
  std::optional<pid_t> pid;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::connect(fd, as_sockaddr(name), name.length) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      credentials.pid > 0) {
    pid = credentials.pid;
  }
  ::close(fd);
  return pid;
}

// Why the block at `index` could not be leased, for a message.
std::string refusal(unsigned index, int error) {
  std::string why = block_at(index).address(0) + "/24: " + std::strerror(error);
  if (error == EADDRINUSE) {
    if (const std::optional<pid_t> pid = holder(index)) {
      why += ", held by process " + std::to_string(*pid);
    }
  }
  return why;
}

}  // namespace

std::string LoopbackBlock::address(std::uint8_t last) const {
  return "127." + std::to_string(second) + "." + std::to_string(third) + "." + std::to_string(last);
}

LoopbackBlock lease_loopback_block() {
  static std::mutex mutex;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u % BLOCKS;
  // Its own leases are skipped at once, and tell a process that holds them
  // all apart from one that finds them taken by others.
  static std::vector<bool> held(BLOCKS);
  std::lock_guard lock(mutex);
  // Starting where the process id points spreads concurrent runs apart, so
  // a lease is found at the first or second try.
  unsigned last = 0;
  int last_error = 0;
  for (unsigned tried = 0; tried < BLOCKS; ++tried) {
    const unsigned index = next;
    next = (next + 1) % BLOCKS;
    if (held[index]) continue;
    const int error = try_lease(index);
    if (error == 0) {
      held[index] = true;
      return block_at(index);
    }
    if (error != EADDRINUSE) {
      throw std::runtime_error("cannot lease the loopback block " + refusal(index, error));
    }
    last = index;
    last_error = error;
  }
  const std::string why =
      last_error == 0 ? "this process holds them all" : "the last, " + refusal(last, last_error);
  throw std::runtime_error("every loopback block 127.100.0.0/24 to 127.199.255.0/24 is leased (" +
                           why + ")");
}

}  // namespace tavi::test
