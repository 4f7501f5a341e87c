#include "loopback_block.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tavi::test {

namespace {

constexpr unsigned FIRST_SECOND_OCTET = 100;
constexpr unsigned BLOCKS = 100 * 256;
// The lease is a socket bound to the block's .1 at this port, without address
// reuse: no other process can bind there while it is held, and it goes with
// the process however that ends. The port lies below every system's
// ephemeral range, so no outgoing connection takes it.
constexpr std::uint16_t LEASE_PORT = 32767;

LoopbackBlock block_at(unsigned index) {
  return {static_cast<std::uint8_t>(FIRST_SECOND_OCTET + index / 256),
          static_cast<std::uint8_t>(index % 256)};
}

// The lease's socket, or -1 when the block is held already.
int try_lease(const LoopbackBlock& block) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw std::runtime_error(std::string("no socket to lease with: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(LEASE_PORT);
  address.sin_addr.s_addr = htonl((127u << 24) | (block.second << 16) | (block.third << 8) | 1u);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  if (error != EADDRINUSE) {
    throw std::runtime_error("cannot lease " + block.address(1) + ": " + std::strerror(error));
  }
  return -1;
}

}  // namespace

std::string LoopbackBlock::address(std::uint8_t last) const {
  return "127." + std::to_string(second) + "." + std::to_string(third) + "." + std::to_string(last);
}

LoopbackBlock lease_loopback_block() {
  static std::mutex mutex;
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u % BLOCKS;
  std::lock_guard lock(mutex);
  // Starting where the process id points spreads concurrent runs apart, so
  // a lease is found at the first or second try.
  for (unsigned tried = 0; tried < BLOCKS; ++tried) {
    const LoopbackBlock block = block_at(next);
    next = (next + 1) % BLOCKS;
    // The socket stays open on purpose: the lease lasts as long as the process.
    if (try_lease(block) >= 0) return block;
  }
  throw std::runtime_error("every loopback block 127.100.0.0/24 to 127.199.255.0/24 is leased");
}

}  // namespace tavi::test
