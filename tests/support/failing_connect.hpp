// connect() failing for one address, as it does on a system short of buffers
// or memory, for tests of what the daemon makes of an attempt it could not
// make.
#pragma once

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

}  // namespace tavi::test
