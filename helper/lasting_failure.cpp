#include "lasting_failure.hpp"

#include <fmt/format.h>

#include "log_line.hpp"

namespace tavi {

void LastingFailure::failed(std::string_view name, const OsError& error) {
  if (failures_++ == 0) first_ = {std::string(name), error};
}

void LastingFailure::end_pass() {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t failures = std::exchange(failures_, 0);
  const bool any_succeeded = std::exchange(succeeded_, false);
  if (failures > 0 && !since_) {
    // One line for the pass however many failed: a line each would let a
    // configuration of tens of thousands of servers fill the log.
    const std::string more =
        failures > 1 ? fmt::format(" dan {} {} lain", failures - 1, others_) : std::string();
    log_line(fmt::format("{} {}{}: {}", begins_, first_.first, more, first_.second.text()));
    since_ = now;
  } else if (failures == 0 && any_succeeded && since_) {
    const std::chrono::duration<double> lasted = now - *since_;
    log_line(fmt::format("{} setelah {:.1f} detik", ends_, lasted.count()));
    since_.reset();
  }
}

}  // namespace tavi
