// The daemon against floods of control clients: idle, trickling and
// retrying clients, clients that do not read a long reply, slow clients under
// a thread cap, and many clients each holding a long line. Any local process
// can do any of these; none may keep a fresh Ping from being answered, end the
// daemon, or make its memory grow with the number of clients.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client_flood.hpp"
#include "harness.hpp"
#include "stream.hpp"
#include "tavi/config.hpp"
#include "tavi/socket.hpp"
#include "tavi/validate.hpp"
#include "thread_cap.hpp"

namespace tavi::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PONG = "{\"Pong\":{\"version\":\"0.3.0\"}}\n";
constexpr std::size_t MAX_LINE = 1'048'576;
constexpr std::size_t MIB = 1 << 20;

SocketAddress loopback(std::uint16_t port) { return {Ipv4Address{{127, 0, 0, 1}}, port}; }
std::uint16_t port_of(const Fd& listener) { return local_address(listener.get())->port; }

// The probed server: counts every connection made to it, each one probe.
class ProbeCounter {
 public:
  explicit ProbeCounter(const SocketAddress& at = loopback(0))
      : listener_(std::move(*bind_listener(at))), port_(port_of(listener_)) {
    thread_ = std::thread([this] {
      while (accept_connection(listener_.get())) ++probes_;
    });
  }
  ~ProbeCounter() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends the blocked accept
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int probes() const { return probes_; }

 private:
  Fd listener_;
  std::uint16_t port_;
  std::atomic<int> probes_{0};
  std::thread thread_;
};

// Room for `descriptors` open sockets in this process, or false.
bool allow_descriptors(rlim_t descriptors) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur >= descriptors) return true;
  if (own.rlim_max < descriptors) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

class ControlFlood : public ::testing::Test, protected DaemonScratch {
 protected:
  void SetUp() override { write_file(dir_.file("hosts"), ""); }

  SocketAddress control() const { return loopback(control_port_); }

  // The daemon, answering, with its peak resident set started afresh so that
  // a flood's peak shows what the flood cost.
  std::unique_ptr<RunningProgram> start_measured() {
    auto daemon = start_daemon_after("true", environment());
    EXPECT_TRUE(eventually([&] { return ping() == PONG; })) << daemon->stderr_so_far();
    EXPECT_TRUE(reset_peak_resident(daemon->pid()));
    before_ = peak_resident_bytes(daemon->pid());
    EXPECT_GT(before_, 0u);
    return daemon;
  }
  // How far the peak rose since start_measured, in bytes.
  std::size_t peak_growth(const RunningProgram& daemon) const {
    const std::size_t peak = peak_resident_bytes(daemon.pid());
    return peak > before_ ? peak - before_ : 0;
  }

  std::size_t before_ = 0;
};

constexpr std::size_t BOUND = 256 * MIB;

// glibc gives each of up to eight threads per core a heap of its own and
// keeps what is freed in it, so when many connection threads in turn read
// large requests or build large replies, the peak would tell how its heaps
// are shared out rather than what the daemon holds at once. With one heap it
// tells the latter, as macOS's allocator, whose heaps belong to CPUs and not
// to threads, would.
// AddressSanitizer, for its part, keeps up to 256 MiB of what is freed in
// quarantine; a small one keeps its checks and the measure.
void keep_to_one_heap(ChildEnvironment& env) {
  env.set["MALLOC_ARENA_MAX"] = std::string("1");
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                            ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
}

// One connection through the forwarder to the upstream server, carrying data
// both ways.
::testing::AssertionResult forwards(const SocketAddress& forwarder, const Fd& upstream) {
  auto client = connect_with_timeout(forwarder, 2s);
  if (!client) return ::testing::AssertionFailure() << "no connection: " << client.error().text();
  auto server = accept_connection(upstream.get());
  if (!server) return ::testing::AssertionFailure() << "the connection never reached the server";
  if (!passes(*client, *server, "up") || !passes(*server, *client, "down")) {
    return ::testing::AssertionFailure() << "the data did not pass";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ControlFlood, AThousandIdleConnectionsAreAllAcceptedAndPingIsAnswered) {
  constexpr int WAVES = 10;
  constexpr int WAVE = 100;
  if (!allow_descriptors(WAVES * WAVE + 64)) GTEST_SKIP() << "too few descriptors";
  auto daemon = start_measured();
  std::vector<ClientFlood> waves;
  for (int i = 0; i < WAVES; ++i) {
    waves.emplace_back(control(), WAVE);
    // A wave is less than the listen backlog holds; the pause gives the
    // daemon time to take it on a busy machine. A connection the system
    // drops from a full backlog is the system's doing, not the daemon's.
    std::this_thread::sleep_for(200ms);
  }
  // They are all open: the idle ones are dropped only after the receive
  // limit.
  EXPECT_EQ(ping(), PONG) << daemon->stderr_so_far();
  // Each was accepted, since each is dropped by the receive limit: a
  // connection left in a full listen backlog would never be.
  const auto open_clients = [&] {
    int open = 0;
    for (ClientFlood& wave : waves) {
      while (wave.pump("", 0, 0ms) > 0) {
      }
      open += wave.open_clients();
    }
    return open;
  };
  // Served 64 at a time, they would take 80 s.
  EXPECT_TRUE(eventually([&] { return open_clients() == 0; }, 50s))
      << open_clients() << " connections were never served";
  EXPECT_LT(peak_growth(*daemon), BOUND) << peak_growth(*daemon) / MIB << " MiB";
  EXPECT_EQ(ping(), PONG);
}

struct Trickle {
  int clients;
};

void PrintTo(const Trickle& t, std::ostream* out) { *out << t.clients << " clients"; }

class TricklingClients : public ControlFlood, public ::testing::WithParamInterface<Trickle> {};

// Each client sends one byte every 4 s, within every receive limit, and never
// ends its line: each holds a connection thread until its line's limit runs
// out 10 s after it connected, then connects again at once.
TEST_P(TricklingClients, AreClosedAtTheLineLimitAndLeavePingAnswered) {
  const Trickle t = GetParam();
  if (!allow_descriptors(t.clients + 64)) GTEST_SKIP() << "too few descriptors";
  auto daemon = start_measured();
  const std::string endless(MAX_LINE - 1, ' ');
  ClientFlood trickling(control(), t.clients);
  const auto start = Clock::now();
  // Written by the pump alone, read once it has ended.
  int reconnected = 0;
  Clock::duration first_closed = Clock::duration::max();
  std::jthread pump([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      trickling.pump(endless, static_cast<std::size_t>((Clock::now() - start) / 4s) + 1, 25ms);
      if (const int closed = trickling.reconnect_closed(); closed > 0) {
        if (reconnected == 0) first_closed = Clock::now() - start;
        reconnected += closed;
      }
    }
  });
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ping(), PONG) << "round " << round << ": " << daemon->stderr_so_far();
  }
  pump.request_stop();
  pump.join();
  EXPECT_GE(first_closed, 9s) << "a trickling client was closed before its line limit";
  EXPECT_GT(reconnected, t.clients / 2) << "the trickling clients were held past their limit";
  EXPECT_LT(peak_growth(*daemon), BOUND) << peak_growth(*daemon) / MIB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(ControlFlood, TricklingClients,
                         ::testing::Values(Trickle{63}, Trickle{64}, Trickle{600}),
                         [](const auto& info) { return std::to_string(info.param.clients); });

// Idle clients that connect again as soon as they are dropped: the daemon
// is never without a few hundred connections waiting for a first byte.
TEST_F(ControlFlood, RetryingIdleClientsLeavePingAnswered) {
  constexpr int CLIENTS = 300;
  if (!allow_descriptors(CLIENTS + 64)) GTEST_SKIP() << "too few descriptors";
  auto daemon = start_measured();
  ClientFlood idle(control(), CLIENTS);
  int reconnected = 0;
  // Past two receive limits, so each client is dropped and back at least once.
  for (const auto end = Clock::now() + 12s; Clock::now() < end;) {
    while (idle.pump("", 0, 0ms) > 0) {
    }
    reconnected += idle.reconnect_closed();
    EXPECT_EQ(ping(), PONG) << daemon->stderr_so_far();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_GE(reconnected, CLIENTS) << "the idle clients were never dropped";
  EXPECT_LT(peak_growth(*daemon), BOUND) << peak_growth(*daemon) / MIB << " MiB";
}

// Clients that ask for a Status reply of some 6 MB and never read it: each
// one the daemon writes to is stuck until its write limit, and is not given
// a reply of its own to build meanwhile. (Probing 20,000 servers, as the
// memory bench's do, takes a thread each and a minute on a busy machine; 100
// servers reached through VPN targets with labels of 60,000 bytes make a
// reply as long at once.)
TEST_F(ControlFlood, ClientsNotReadingALongStatusLeavePingAnsweredAndMemoryBounded) {
  constexpr int CLIENTS = 64;
  if (!allow_descriptors(CLIENTS + 64)) GTEST_SKIP() << "too few descriptors";
  // Home addresses refuse at once; the VPN addresses answer, on addresses of
  // the test's own.
  const std::string home_ip = loopback_.address(250);
  const std::string vpn_ip = loopback_.address(1);
  ProbeCounter vpn(socket_address(vpn_ip, 0));
  Config config{.domain = "lan"};
  for (int i = 0; i < 100; ++i) {
    config.servers.push_back(
        Server{.name = fmt::format("s{}", i),
               .home_ip = home_ip,
               .vpn = {{fmt::format("{}-{}", i, std::string(60'000, 'v')), vpn_ip}},
               .port = vpn.port()});
  }
  ASSERT_TRUE(validate_config(config)) << validate_config(config).error();
  write_file(dir_.file("config.json"), write_config_indented(config));
  ChildEnvironment env = environment();
  keep_to_one_heap(env);
  auto daemon = start_daemon_after("true", env);
  // Once the first apply cycle has stored what it probed, its peak is past.
  std::size_t reply_size = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto client = connect_with_timeout(control(), 2s);
        if (!client || !send_all(client->get(), "\"Status\"\n")) return false;
        (void)set_receive_timeout(client->get(), 10s);
        const std::string reply = test::read_until_closed(client->get());
        reply_size = reply.size();
        return reply.ends_with("]}\n") && reply.find("\"Unknown\"") == std::string::npos;
      },
      60s))
      << daemon->stderr_so_far();
  EXPECT_GT(reply_size, 6'000'000u);
  ASSERT_TRUE(reset_peak_resident(daemon->pid()));
  before_ = peak_resident_bytes(daemon->pid());

  ClientFlood stuck(control(), CLIENTS, /*read_replies=*/false);
  stuck.push_until_stalled("\"Status\"\n", 2s);
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(ping(), PONG) << "round " << round << ": " << daemon->stderr_so_far();
    std::this_thread::sleep_for(2s);
  }
  EXPECT_LT(peak_growth(*daemon), BOUND) << peak_growth(*daemon) / MIB << " MiB";
  EXPECT_TRUE(daemon->running());
}

TEST_F(ControlFlood, UnderAThreadCapSlowClientsLeaveTheDaemonToWorkOnceTheyGo) {
  // The cap is far above what the daemon needs for itself, and below the
  // flood: one thread per slow client would run into it.
  constexpr int THREAD_CAP = 400;
  constexpr int SLOW_CLIENTS = 600;
  auto cap = test::ThreadCap::create();
  if (!cap) GTEST_SKIP() << "no thread cap here: " << cap.error();
  if (!allow_descriptors(SLOW_CLIENTS + 64)) GTEST_SKIP() << "too few descriptors";
  cap->limit(THREAD_CAP);

  auto upstream = bind_listener(loopback(0));
  ASSERT_TRUE(upstream);
  ASSERT_TRUE(set_receive_timeout(upstream->get(), 5s));  // bounds every accept on it
  ProbeCounter probed;
  write_file(dir_.file("config.json"),
             fmt::format("{{\"domain\":\"lan\",\"servers\":[{{\"name\":\"nas\",\"home_ip\":"
                         "\"127.0.0.1\",\"port\":{},\"web_port\":{}}}]}}",
                         probed.port(), port_of(*upstream)));
  auto daemon = start_daemon_after(fmt::format("echo $$ > '{}'", cap->procs_file()), environment());
  ASSERT_TRUE(eventually([&] {
    return read_file(dir_.file("hosts")).find(pool_address(0) + "\tnas.lan\n") != std::string::npos;
  })) << daemon->stderr_so_far();
  const SocketAddress forwarder = socket_address(pool_address(0), 80);
  ASSERT_TRUE(forwards(forwarder, *upstream)) << daemon->stderr_so_far();

  // Each slow client sends a blank a second and never ends its line. Each
  // one the daemon serves takes a thread, so the flood runs into the cap:
  // while it lasts, the threads forwarding and probing need may be refused.
  const std::string endless(MAX_LINE - 1, ' ');
  ClientFlood slow(control(), SLOW_CLIENTS);
  // Ends, and is joined, however the test ends.
  std::jthread pump([&](std::stop_token stop) {
    const auto start = Clock::now();
    while (!stop.stop_requested()) {
      slow.pump(endless, static_cast<std::size_t>((Clock::now() - start) / 1s) + 1, 25ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return cap->tasks() >= THREAD_CAP - 8; }, 20s))
      << "the flood never reached the cap: " << cap->tasks() << " threads";
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(daemon->running()) << "the daemon ended: " << daemon->stderr_so_far();
  pump.request_stop();
  pump.join();
  EXPECT_GT(slow.open_clients(), THREAD_CAP / 2) << "the slow clients were not held";

  slow = ClientFlood(control(), 0);  // closes every slow client
  EXPECT_TRUE(eventually([&] { return ping() == PONG; })) << daemon->stderr_so_far();
  EXPECT_TRUE(eventually([&] { return forwards(forwarder, *upstream); }))
      << "no forwarding after the flood";
  // An apply cycle probes again.
  const int probes_after_flood = probed.probes();
  auto recheck = connect_with_timeout(control(), 2s);
  ASSERT_TRUE(recheck);
  ASSERT_TRUE(send_all(recheck->get(), "\"Recheck\"\n"));
  EXPECT_TRUE(eventually([&] { return probed.probes() > probes_after_flood; }));
  EXPECT_TRUE(daemon->running());
}

TEST_F(ControlFlood, ManyClientsWithLongLinesCostBoundedMemory) {
  struct Flood {
    const char* what;
    std::string line;
    int clients;
    // Whether glibc keeps to one heap: see below.
    bool one_heap;
  };
  const std::vector<Flood> floods = {
      // All but the last byte of a line without its LF: each served client
      // holds a line buffer until the flood ends.
      {"lines held open", "\"Ping\"" + std::string(MAX_LINE - 1 - 6, ' '), 1000, false},
      // Whole lines, each read into a request of some thirty times its size.
      {"whole SetConfig lines", set_config_line_of_small_servers(), 300, true},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    if (!allow_descriptors(f.clients + 64)) GTEST_SKIP() << "too few descriptors";
    ChildEnvironment env = environment();
    if (f.one_heap) keep_to_one_heap(env);
    auto daemon = start_daemon_after("true", env);
    ASSERT_TRUE(eventually([&] { return ping() == PONG; })) << daemon->stderr_so_far();
    ASSERT_TRUE(reset_peak_resident(daemon->pid()));
    const std::size_t before = peak_resident_bytes(daemon->pid());
    ASSERT_GT(before, 0u);

    // The flood ends once no client can send any more.
    ClientFlood flood(control(), f.clients);
    const std::size_t sent = flood.push_until_stalled(f.line, 2s);
    // Short requests never wait for the long lines.
    EXPECT_EQ(ping(), PONG) << "during the flood";
    // What was sent may still wait in the sockets: the peak counts once the
    // daemon has handled it all.
    EXPECT_TRUE(flood.drain(60s)) << flood.open_clients() << " clients still open";
    const std::size_t peak = peak_resident_bytes(daemon->pid());
    // The flood did reach the daemon, far past what 64 long lines hold.
    EXPECT_GE(sent, 64 * f.line.size());
    EXPECT_LT(peak - before, BOUND)
        << "peak resident set grew by " << (peak - before) / MIB << " MiB";

    // The lines already sent are still read and handled first, which can
    // take a while on a busy machine.
    flood = ClientFlood(control(), 0);
    EXPECT_TRUE(eventually([&] { return ping() == PONG; }, 60s)) << daemon->stderr_so_far();
  }
}

}  // namespace
}  // namespace tavi::e2e
