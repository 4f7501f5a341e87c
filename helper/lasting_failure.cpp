#include "lasting_failure.hpp"

#include <fmt/format.h>

#include "log_line.hpp"

namespace tavi {

void LastingFailure::add(std::string_view name, const OsError& error) {
  if (count_++ == 0) first_ = {std::string(name), error};
}

void LastingFailure::end_pass() {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t failed = std::exchange(count_, 0);
  if (failed > 0 && !since_) {
    // One line for the pass however many failed: a line each would let a
    // configuration of tens of thousands of servers fill the log.
    const std::string more =
        failed > 1 ? fmt::format(" dan {} {} lain", failed - 1, others_) : std::string();
    log_line(fmt::format("{} {}{}: {}", begins_, first_.first, more, first_.second.text()));
    since_ = now;
  } else if (failed == 0 && since_) {
    const std::chrono::duration<double> lasted = now - *since_;
    log_line(fmt::format("{} setelah {:.1f} detik", ends_, lasted.count()));
    since_.reset();
  }
}

}  // namespace tavi
