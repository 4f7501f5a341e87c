/*
 * Starts the helper binary as a child process and gives the end-to-end tests ways to drive it.
 * spawn builds argv and an environment from the test's own, minus ChildEnvironment's unset names
 * and plus its set ones, and starts the child with stdin from /dev/null. run_program collects
 * stdout and stderr until both pipes close and reaps the child; RunningProgram keeps a daemon
 * running, drains its stderr on demand and kills it when destroyed. DaemonScratch joins a scratch
 * directory, a free control port and a leased loopback block into the variables the daemon reads,
 * and request sends one line to its control port.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "stream.hpp"
#include "tavi/socket.hpp"

extern char** environ;

namespace tavi::e2e {

namespace {

// The inherited variables go into a map keyed by name; entries with no '=' are dropped. unset is
// applied before set, so a name in both ends up set, and the output is sorted by name.
std::vector<std::string> child_environment(const ChildEnvironment& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : env.unset) vars.erase(name);
  for (const auto& [name, value] : env.set) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into texts' buffers, so texts must outlive them unchanged; the final nullptr
// ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const ChildEnvironment& env, int out_fd, int err_fd) {
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(env);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null; dup2 onto 1 and 2 clears close-on-exec, so the child keeps its
  // ends of the pipes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  return pid;
}

// A child ended by a signal gives -1, apart from every exit code 0..255.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string helper_binary() {
  // The variable, when set, overrides the path fixed at build time.
  if (const char* path = std::getenv("TAVI_HELPER_UNDER_TEST")) return path;
  return TAVI_HELPER_BINARY;
}

RunOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                       const ChildEnvironment& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps other children from inheriting the write ends, which would hold the pipes
  // open past this child's exit.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = spawn(program, args, env, out_pipe[1], err_pipe[1]);
  // Without closing the parent's write ends, the reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunOutcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  // Both pipes are polled, so a child filling one pipe while the other is read cannot stall.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exit_status = decode_status(status);
  return outcome;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const ChildEnvironment& env) {
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The daemon's stdout is discarded; only stderr is kept.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(program, args, env, devnull, err_pipe[1]);
  close(devnull);
  close(err_pipe[1]);
  stderr_fd_ = err_pipe[0];
  // Non-blocking, so stderr_so_far returns at once with what has arrived.
  fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

RunningProgram::~RunningProgram() {
  // SIGKILL then waitpid leaves no zombie; skipped once wait_exit or running has reaped the child.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

std::string RunningProgram::stderr_so_far() {
  char buffer[4096];
  for (;;) {
    // Reads until nothing is left (EAGAIN) or end of file; err_ keeps it all, so each call returns
    // everything so far.
    ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    err_.append(buffer, static_cast<std::size_t>(n));
  }
  return err_;
}

int RunningProgram::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Polled every 20 ms; -2 on time-out is apart from decode_status's -1 and every exit code.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode_status(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -2;
}

std::unique_ptr<RunningProgram> start_daemon_after(const std::string& shell_setup,
                                                   const ChildEnvironment& env) {
  // The helper path is $0 of the shell script; exec makes the daemon take over the shell's pid and
  // the limits set by shell_setup, and && skips it when the setup fails.
  return std::make_unique<RunningProgram>(
      "/bin/sh",
      std::vector<std::string>{"-c", shell_setup + " && exec \"$0\" run", helper_binary()}, env);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  for (const auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    // Checked every 50 ms, and once more after the deadline, so a condition that turns true at the
    // end still counts.
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

bool passes(const Fd& from, const Fd& to, const std::string& bytes) {
  if (!send_all(from.get(), bytes)) return false;
  std::string got(bytes.size(), '\0');
  (void)set_receive_timeout(to.get(), std::chrono::seconds(5));
  // MSG_WAITALL waits for every byte or the 5 s limit; a short read fails the check.
  const ssize_t n = ::recv(to.get(), got.data(), got.size(), MSG_WAITALL);
  return n == static_cast<ssize_t>(bytes.size()) && got == bytes;
}

bool RunningProgram::running() {
  if (reaped_) return false;
  int status = 0;
  // Any result other than pid_, including 0 for still running, counts as running.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  reaped_ = true;
  return false;
}

ChildEnvironment scratch_environment(const test::ScratchDir& scratch, std::uint16_t control_port,
                                     const test::LoopbackBlock& pool,
                                     const std::string& update_url) {
  return {.set = {{"TAVI_CONFIG", scratch.file("config.json")},
                  {"TAVI_HOSTS_FILE", scratch.file("hosts")},
                  {"TAVI_IPC_ADDR", "127.0.0.1:" + std::to_string(control_port)},
                  {"TAVI_LOOPBACK", pool.address(POOL_BASE)},
                  {"TAVI_UPDATE_URL", update_url}}};
}

SocketAddress socket_address(std::string_view ip, std::uint16_t port) {
  const auto parsed = parse_ip_address(ip);
  if (!parsed) throw std::invalid_argument("not an IP address: " + std::string(ip));
  return {*parsed, port};
}

DaemonScratch::DaemonScratch()
    : control_port_(static_cast<std::uint16_t>(free_loopback_port())),
      loopback_(test::lease_loopback_block()) {}

ChildEnvironment DaemonScratch::environment() const {
  return scratch_environment(dir_, control_port_, loopback_, "http://127.0.0.1:9");
}

std::string DaemonScratch::pool_address(std::size_t k) const {
  // Narrowed to 8 bits, so POOL_BASE + k must stay below 256.
  return loopback_.address(static_cast<std::uint8_t>(POOL_BASE + k));
}

std::string DaemonScratch::ping() const { return request("\"Ping\"\n"); }

std::string DaemonScratch::request(const std::string& line) const {
  // The write side is not shut down, so the daemon must answer on the line's LF; "<no connection>"
  // and "<not sent>" differ from any JSON reply.
  auto client =
      connect_with_timeout({Ipv4Address{{127, 0, 0, 1}}, control_port_}, std::chrono::seconds(2));
  if (!client) return "<no connection>";
  (void)set_receive_timeout(client->get(), std::chrono::seconds(5));
  if (!send_all(client->get(), line)) return "<not sent>";
  return test::read_until_closed(client->get());
}

int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes bind pick a free port; the socket is closed before the daemon binds it, so
  // another process may take it in between.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tavi::e2e
