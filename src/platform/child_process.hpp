#pragma once
// Running another program: never through a shell (the arguments are a
// vector), with its output and error read together so that neither pipe can
// fill up and stall the child, and with a time limit after which that one
// child (by its pid, nothing else) is killed. Secrets reach the child only in
// its environment, never in its arguments.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

struct ChildCommand {
  std::filesystem::path program;  // a path; the search path is never consulted
  std::vector<std::string> args;  // after the program name
  // Set in the child over the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment (e.g. credentials of ours the child must not see).
  std::vector<std::string> unset_env;
  std::optional<std::string> stdin_text;  // written whole, then closed; none: /dev/null
  bool capture_output = true;             // false: output and error go to /dev/null
  std::optional<std::filesystem::path> working_dir;
  std::chrono::milliseconds time_limit{0};  // 0: no limit
};

// The name two test files of other modules were written against; it goes
// once they say ChildCommand.
using ChildSpec = ChildCommand;

struct ChildResult {
  int exit_code = -1;   // when the child exited by itself
  int term_signal = 0;  // when a signal ended it
  bool timed_out = false;
  std::string out;
  std::string err;
  bool succeeded() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

struct ChildError {
  enum class Kind { Start, Wait };
  Kind kind = Kind::Start;
  std::string text;  // the system's error text
};

using ChildOutcome = std::expected<ChildResult, ChildError>;

// Runs the program to its end (or to the time limit).
ChildOutcome run_child(const ChildCommand& command);

// Starts the program in a session of its own and leaves it running; output
// and error go to /dev/null and the child is reaped when it ends. Gives its pid.
std::expected<pid_t, ChildError> start_detached(const ChildCommand& command);

// Strerror text of an errno value.
std::string system_error_text(int err);

}  // namespace qv::platform
