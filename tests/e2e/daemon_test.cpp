// The daemon as a black box: a configuration file in, the scratch hosts file
// and the forwarders out, driven over the control port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stream.hpp"

namespace tavi::e2e {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1; -1 when the bind failed.
int listen_on(int port, int backlog = 16) {
  // SO_REUSEADDR lets HelloServer::restart bind the same port again right after closing it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed bind or listen, the socket is closed and -1 is returned, so callers test only for
  // a negative result.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected socket to ip:port with a receive time-out; -1 on failure.
int connect_to(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With a 5 s receive limit, a read through a forwarder that never closes ends instead of hanging
  // the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

using test::read_until_closed;

class DaemonTest : public ::testing::Test, protected DaemonScratch {
 protected:
  // What the daemon has written to the hosts file named in its TAVI_HOSTS_FILE.
  std::string hosts() { return read_file(dir_.file("hosts")); }

  // Everything the forwarder on the first pool address, port 80, passes back
  // before it closes.
  std::string fetch_through_forwarder() {
    // nas is mapped to this pool address in the hosts file, and the forwarder on port 80 of it
    // passes bytes to nas's web_port.
    int client = connect_to(pool_address(0).c_str(), 80);
    // "<refused>" differs from "", which means accepted and closed with no data.
    if (client < 0) return "<refused>";
    std::string got = read_until_closed(client);
    close(client);
    return got;
  }
};

// A server on 127.0.0.1 that answers every connection with "hello" and
// closes it; stopping it closes the port, so a probe is refused at once.
class HelloServer {
 public:
  // Port 0 takes an ephemeral port; a failed start leaves fd_ at -1.
  HelloServer() { start(0); }
  ~HelloServer() { stop(); }
  int port() const { return port_; }
  void stop() {
    // fd_ is -1 after a stop or a failed start, so stop can run twice, as it does from restart and
    // the destructor.
    if (fd_ < 0) return;
    // Shutting the listener down makes the blocked accept4 return an error, so the thread ends and
    // join returns.
    shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    close(fd_);
    fd_ = -1;
  }
  // Asks for the port used before; false when it can no longer be bound.
  bool restart() {
    stop();
    return start(port_);
  }

 private:
  bool start(int port) {
    fd_ = listen_on(port);
    if (fd_ < 0) return false;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    // The thread takes the descriptor by value, so stop setting fd_ to -1 does not touch the loop.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test.
        send(client, "hello", 5, MSG_NOSIGNAL);
        close(client);
      }
    });
    return true;
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(DaemonTest, HostsFileAndForwarderFollowAServerGoingDownAndComingBack) {
  HelloServer web, printer;
  write_file(dir_.file("hosts"), "127.0.0.1\tlocalhost\n");
  const std::string web_port = std::to_string(web.port());
  // nas has a web_port, so it gets a forwarder on a pool address; printer has none and is listed
  // at its home address.
  write_file(dir_.file("config.json"),
             "{\"domain\":\"lan\",\"servers\":["
             "{\"name\":\"nas\",\"home_ip\":\"127.0.0.1\",\"port\":" +
                 web_port + ",\"web_port\":" + web_port +
                 "},"
                 "{\"name\":\"printer\",\"home_ip\":\"127.0.0.1\",\"port\":" +
                 std::to_string(printer.port()) + "}]}");
  RunningProgram daemon(helper_binary(), {"run"}, environment());

  // The original hosts lines stay, then a blank line and the daemon's own block between its BEGIN
  // and END markers.
  const std::string both = fmt::format(
      "127.0.0.1\tlocalhost\n\n"
      "# BEGIN tavi (dikelola otomatis oleh tavi, jangan diedit)\n"
      "{}\tnas.lan\n"
      "127.0.0.1\tprinter.lan\n"
      "# END tavi\n",
      pool_address(0));
  ASSERT_TRUE(eventually([&] { return hosts() == both; })) << hosts() << daemon.stderr_so_far();
  EXPECT_EQ(fetch_through_forwarder(), "hello");

  // Both servers go down; a recheck follows.
  web.stop();
  printer.stop();
  // Recheck starts a new probe now instead of waiting for the next cycle.
  EXPECT_EQ(request("\"Recheck\"\n"), "\"Ok\"\n");
  const std::string forwarded_only = fmt::format(
      "127.0.0.1\tlocalhost\n\n"
      "# BEGIN tavi (dikelola otomatis oleh tavi, jangan diedit)\n"
      "{}\tnas.lan\n"
      "# END tavi\n",
      pool_address(0));
  // printer leaves the block once unreachable; nas stays mapped to its forwarder.
  EXPECT_TRUE(eventually([&] { return hosts() == forwarded_only; })) << hosts();
  // The forwarder stays but has no target: accepted and closed at once.
  EXPECT_EQ(fetch_through_forwarder(), "");

  // Back on the same ports.
  ASSERT_TRUE(web.restart());
  ASSERT_TRUE(printer.restart());
  EXPECT_EQ(request("\"Recheck\"\n"), "\"Ok\"\n");
  EXPECT_TRUE(eventually([&] { return hosts() == both; })) << hosts();
  EXPECT_EQ(fetch_through_forwarder(), "hello");
  // Nothing was written to stderr during the whole run.
  EXPECT_EQ(daemon.stderr_so_far(), "");
}

TEST_F(DaemonTest, AnUnreadableConfigurationStartsEmptyAndSilently) {
  write_file(dir_.file("config.json"), "{not json");
  RunningProgram daemon(helper_binary(), {"run"}, environment());
  std::string reply;
  // Polled only until the control port accepts connections.
  ASSERT_TRUE(eventually([&] {
    reply = request("\"GetConfig\"\n");
    return reply != "<no connection>";
  }));
  // A configuration that cannot be parsed gives the same defaults as no file.
  EXPECT_EQ(reply, "{\"Config\":{\"domain\":\"home.arpa\",\"servers\":[]}}\n");
  EXPECT_EQ(request("\"Status\"\n"), "{\"Status\":[]}\n");
  EXPECT_EQ(daemon.stderr_so_far(), "");
}

TEST_F(DaemonTest, StatusRightAfterStartIsUnknownForEveryServer) {
  // A home address whose accept queue is full keeps the first cycle busy.
  int slow = listen_on(0, 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(slow, reinterpret_cast<sockaddr*>(&bound), &length);
  const int slow_port = ntohs(bound.sin_port);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = bound;
    // A non-blocking connect returns at once; each one is left pending in the queue.
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    waiting.push_back(c);
  }
  write_file(dir_.file("config.json"),
             "{\"domain\":\"Lan.\",\"servers\":[{\"name\":\"nas\",\"home_ip\":\"127.0.0.1\","
             "\"port\":" +
                 std::to_string(slow_port) +
                 ",\"vpn\":[{\"label\":\"office\",\"ip\":\"127.0.0.1\"}]}]}");
  RunningProgram daemon(helper_binary(), {"run"}, environment());
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    reply = request("\"Status\"\n");
    return reply != "<no connection>";
  }));
  // The domain is used as written, trailing dot and capitals included, and the route is Unknown
  // with a null ip until the first cycle ends.
  EXPECT_EQ(reply,
            "{\"Status\":[{\"name\":\"nas\",\"fqdn\":\"nas.Lan.\",\"ip\":null,\"route\":"
            "\"Unknown\"}]}\n");
  // Once the probe gives up, the server shows as Unreachable.
  EXPECT_TRUE(eventually(
      [&] { return request("\"Status\"\n").find("\"Unreachable\"") != std::string::npos; }));
  for (int c : waiting) close(c);
  close(slow);
}

TEST_F(DaemonTest, ABusyControlPortIsRetriedUntilItFrees) {
  int busy = listen_on(control_port_);
  ASSERT_GE(busy, 0);
  write_file(dir_.file("hosts"), "");
  // The server's port is the control port itself, so the first probe is answered by the daemon's
  // own listener.
  write_file(
      dir_.file("config.json"),
      "{\"domain\":\"lan\",\"servers\":[{\"name\":\"me\",\"home_ip\":\"127.0.0.1\",\"port\":" +
          std::to_string(control_port_) + "}]}");
  RunningProgram daemon(helper_binary(), {"run"}, environment());
  // After 1.5 s with the port taken, the hosts file must still be empty.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hosts(), "") << "no cycle before the control port is bound";
  close(busy);
  // Once bound, the first cycle probes the control port itself.
  EXPECT_TRUE(eventually([&] { return hosts().find("127.0.0.1\tme.lan\n") != std::string::npos; }))
      << hosts() << daemon.stderr_so_far();
}

TEST_F(DaemonTest, AControlPortBusyThroughoutEndsTheDaemonAfterAboutTwentySeconds) {
  int busy = listen_on(control_port_);
  ASSERT_GE(busy, 0);
  const auto start = std::chrono::steady_clock::now();
  RunningProgram daemon(helper_binary(), {"run"}, environment());
  // Exit status 1, reached within 40 s, then timed at between 19 and 30 s.
  EXPECT_EQ(daemon.wait_exit(40s), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 30s);
  // stderr holds exactly one line naming the address and the operating system's error.
  EXPECT_EQ(daemon.stderr_so_far(),
            "tavi-helper: Tidak bisa membuka 127.0.0.1:" + std::to_string(control_port_) +
                ": Address already in use (os error 98)\n");
  close(busy);
}

}  // namespace
}  // namespace tavi::e2e
