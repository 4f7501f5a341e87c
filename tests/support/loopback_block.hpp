// Loopback addresses of a test's own, so that two test runs on one machine
// (two checkouts, a developer's run beside CI's) never bind the same address.
#pragma once

#include <cstdint>
#include <string>

namespace tavi::test {

// One /24 of the loopback range, 127.second.third.0/24.
struct LoopbackBlock {
  std::uint8_t second = 0;
  std::uint8_t third = 0;

  // The block's address with the given last octet, "127.second.third.last".
  std::string address(std::uint8_t last) const;
};

// A block that no other live process holds, held by this one until it ends.
// Leases live in Linux's abstract socket namespace, so they leave nothing on
// disk and are shared by every process, root or not, of the network
// namespace.
// Each call gives another block, so tests that run one after the other in one
// process never meet each other's leftover listeners either. Blocks lie in
// 127.100.0.0 to 127.199.255.0, clear of 127.0.0.0/16 and of the daemon's
// default pool. Throws std::runtime_error, saying why, when none can be had.
LoopbackBlock lease_loopback_block();

}  // namespace tavi::test
