#include "loopback_block.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tavi::test {

namespace {

constexpr unsigned FIRST_SECOND_OCTET = 100;
constexpr unsigned BLOCKS = 100 * 256;
// A lease is a write lock on one byte of this file, the block's index: only
// another lease can hold it, unlike an address or a port, which any socket
// may take, and the system drops it when the process ends, however it ends.
// The path is fixed, not under TMPDIR, so that every run on the machine
// meets every other.
constexpr const char* LEASE_FILE = "/tmp/tavi-test-loopback-leases";

LoopbackBlock block_at(unsigned index) {
  return {static_cast<std::uint8_t>(FIRST_SECOND_OCTET + index / 256),
          static_cast<std::uint8_t>(index % 256)};
}

// The lease file, open for the life of the process: closing any descriptor
// of it would drop every lock this process holds on it.
int lease_file() {
  // Not through a planted symbolic link, and writable by every user, so that
  // a run without root shares it with one as root.
  const int fd = ::open(LEASE_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error(std::string("cannot open the loopback lease file ") + LEASE_FILE +
                             ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid()) (void)::fchmod(fd, 0666);
  return fd;
}

struct flock lock_of(unsigned index) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(index);
  lock.l_len = 1;
  return lock;
}

// 0 once this process holds the block at `index`; otherwise the error that
// kept it from it, EAGAIN or EACCES while another process holds it.
int try_lease(int fd, unsigned index) {
  struct flock lock = lock_of(index);
  return ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : errno;
}

// Why the block at `index` could not be leased, for a message.
std::string refusal(int fd, unsigned index, int error) {
  std::string why = block_at(index).address(0) + "/24: " + std::strerror(error);
  struct flock lock = lock_of(index);
  if ((error == EAGAIN || error == EACCES) && ::fcntl(fd, F_GETLK, &lock) == 0 &&
      lock.l_type != F_UNLCK) {
    why += ", held by process " + std::to_string(lock.l_pid);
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
  // A process may lock again a byte it holds, so it notes its own leases.
  static std::vector<bool> held(BLOCKS);
  std::lock_guard lock(mutex);
  static const int fd = lease_file();
  // Starting where the process id points spreads concurrent runs apart, so
  // a lease is found at the first or second try.
  unsigned last = 0;
  int last_error = 0;
  for (unsigned tried = 0; tried < BLOCKS; ++tried) {
    const unsigned index = next;
    next = (next + 1) % BLOCKS;
    if (held[index]) continue;
    const int error = try_lease(fd, index);
    if (error == 0) {
      held[index] = true;
      return block_at(index);
    }
    if (error != EAGAIN && error != EACCES) {
      throw std::runtime_error("cannot lease the loopback block " + refusal(fd, index, error));
    }
    last = index;
    last_error = error;
  }
  const std::string why = last_error == 0 ? "this process holds them all"
                                          : "the last, " + refusal(fd, last, last_error);
  throw std::runtime_error("every loopback block 127.100.0.0/24 to 127.199.255.0/24 is leased (" +
                           why + ")");
}

}  // namespace tavi::test
