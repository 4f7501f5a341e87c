// One kind of failure of the apply loop that can last pass after pass, such
// as a shortage of threads or descriptors. Its line is logged when it begins
// and again when it ends, with how long it lasted, not on every pass in
// between: any local client can start passes as fast as it likes. A pass that
// makes no attempt of the kind says nothing of the shortage, so it neither
// begins nor ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavi/os_error.hpp"

namespace tavi {

class LastingFailure {
 public:
  // `begins` starts the line of the first pass that fails, before the first
  // name; `others` names the rest; `ends` starts the line of the first pass
  // that no longer does.
  LastingFailure(std::string_view begins, std::string_view others, std::string_view ends)
      : begins_(begins), others_(others), ends_(ends) {}

  // One failure of this pass, for the thing `name` names.
  void failed(std::string_view name, const OsError& error);
  // One attempt of this pass that did not fail.
  void succeeded() { succeeded_ = true; }

  // Ends the pass: logs the beginning of the failure (its first name and
  // reason, and how many more failed), or its end once an attempt succeeded
  // and none failed, or nothing.
  void end_pass();

 private:
  std::string_view begins_;
  std::string_view others_;
  std::string_view ends_;
  std::size_t failures_ = 0;  // failures of the pass under way
  bool succeeded_ = false;    // whether an attempt of it did not fail
  std::pair<std::string, OsError> first_{};
  std::optional<std::chrono::steady_clock::time_point> since_;  // while it lasts: when it began
};

}  // namespace tavi
