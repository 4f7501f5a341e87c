// connect() failing for one address, as it does on a system short of buffers
// or memory, for tests of what the daemon makes of an attempt it could not
// make; or answering only after a while, for tests that need a connection's
// thread to live on while others start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavi::test {

// While it lives, every connect() of this process to the IPv4 address `ip`
// and `port` fails at once with `error`, and reaches no one; every other
// connect() goes on as usual. One at a time.
class FailingConnect {
 public:
  FailingConnect(const std::string& ip, std::uint16_t port, int error);
  ~FailingConnect();
  FailingConnect(const FailingConnect&) = delete;
  FailingConnect& operator=(const FailingConnect&) = delete;
};

// While it lives, every connect() of this process to the IPv4 address `ip`
// and `port` first waits `delay`, then goes on as usual. One at a time,
// beside a FailingConnect of another address.
class DelayedConnect {
 public:
  DelayedConnect(const std::string& ip, std::uint16_t port, std::chrono::milliseconds delay);
  ~DelayedConnect();
  DelayedConnect(const DelayedConnect&) = delete;
  DelayedConnect& operator=(const DelayedConnect&) = delete;
};

}  // namespace tavi::test
