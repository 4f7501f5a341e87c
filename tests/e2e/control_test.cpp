// The control port of the running daemon, over real loopback connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stream.hpp"
#include "tavi/config.hpp"
#include "tavi/socket.hpp"

namespace tavi::e2e {
namespace {

using namespace std::chrono_literals;

// The whole reply to a Ping, trailing LF included; tests compare replies byte for byte.
const std::string PONG = "{\"Pong\":{\"version\":\"0.3.0\"}}\n";
const std::string OK = "\"Ok\"\n";
// 1024 × 1024 = 1,048,576 bytes, LF included: the longest request line the daemon is expected to
// read whole.
constexpr std::size_t MAX_LINE = 1'048'576;

// The int is narrowed to 16 bits, so callers pass 0..65535; port 0 lets bind pick a free one.
SocketAddress loopback(int port) {
  return {Ipv4Address{{127, 0, 0, 1}}, static_cast<std::uint16_t>(port)};
}

// Gives {"SetConfig":<compact config>} and an LF, which ends the request line.
std::string set_config_line(const Config& config) {
  std::string line = "{\"SetConfig\":";
  write_config_compact(config, line);
  return line + "}\n";
}

using test::read_until_closed;

// A daemon started with `run` on scratch paths and addresses of its own.
class ControlPort : public ::testing::Test, protected DaemonScratch {
 protected:
  // Writes the configuration only when one is given, so an empty text leaves the daemon on its
  // defaults. A hosts file is always written first at the path the harness passes as
  // TAVI_HOSTS_FILE. The daemon is then pinged every 50 ms for up to 15 s until it gives exactly
  // PONG. FAIL only records a fatal failure in this helper, so callers wrap start in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  void start(const std::string& config_text = "") {
    if (!config_text.empty()) write_file(config_file(), config_text);
    write_file(dir_.file("hosts"), "127.0.0.1 localhost\n");
    daemon_ = std::make_unique<RunningProgram>(helper_binary(), std::vector<std::string>{"run"},
                                               environment());
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exchange("\"Ping\"\n") == PONG) return;
      std::this_thread::sleep_for(50ms);
    }
    // Reached only when no Ping got PONG within 15 s; the daemon's stderr so far says why.
    FAIL() << "the daemon did not answer: " << daemon_->stderr_so_far();
  }

  // The same path the harness gives the daemon as TAVI_CONFIG, so tests can read back what it
  // saved.
  std::string config_file() const { return dir_.file("config.json"); }

  // An empty Fd on a failed or slow connect; exchange turns it into "<no connection>", which start
  // treats as not ready yet.
  Fd connect_client() {
    auto client = connect_with_timeout(loopback(control_port_), 2s);
    if (!client) return Fd();
    // Never hang the test: the longest wait here is the daemon's 5 s limit.
    (void)set_receive_timeout(client->get(), 20s);
    return std::move(*client);
  }

  // Sends `bytes`, then ends the sending side, and gives the reply.
  std::string exchange(const std::string& bytes, bool end_sending = true) {
    Fd client = connect_client();
    if (!client) return "<no connection>";
    // Sending runs on its own thread while this one reads, so a 1 MiB request is still being
    // written while the reply is read. With end_sending false, only the daemon closing the
    // connection ends the read.
    std::thread sender([&] {
      (void)send_all(client.get(), bytes);
      // The write shutdown gives the daemon end of input, which ends a request that has no LF.
      if (end_sending) shutdown_write(client.get());
    });
    // Returns when the daemon closes, or when the 20 s receive limit runs out.
    std::string reply = read_until_closed(client.get());
    // The sender captures client and bytes by reference, so it must be joined before they go.
    sender.join();
    return reply;
  }

  // Polls Status until `wanted` holds, for at most 10 s.
  std::string status_until(const std::function<bool(const std::string&)>& wanted) {
    // Holds the last reply even if wanted never held, so the caller's EXPECT shows what the daemon
    // last said.
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      reply = exchange("\"Status\"\n");
      if (wanted(reply)) break;
      std::this_thread::sleep_for(50ms);
    }
    return reply;
  }

  std::string get_config() { return exchange("\"GetConfig\"\n"); }

  // Owning the daemon here ends it when the fixture goes: RunningProgram's destructor kills an
  // unreaped child.
  std::unique_ptr<RunningProgram> daemon_;
};

TEST_F(ControlPort, PingAndGetConfigAnswerWithTheStoredConfiguration) {
  // Stored with capitals: kept as written until a SetConfig replaces it.
  ASSERT_NO_FATAL_FAILURE(
      start("{\"domain\":\"Home.Arpa\",\"servers\":[{\"name\":\"nas\",\"home_ip\":\"127.0.0.1\","
            "\"port\":1}]}"));
  // Spaces, an explicit null and a CRLF ending must still get exactly PONG.
  EXPECT_EQ(exchange("{ \"Ping\" : null }\r\n"), PONG);
  // The stored server comes back with empty vpn and aliases lists, in this field order.
  EXPECT_EQ(get_config(),
            "{\"Config\":{\"domain\":\"Home.Arpa\",\"servers\":[{\"name\":\"nas\",\"home_ip\":"
            "\"127.0.0.1\","
            "\"vpn\":[],\"port\":1,\"aliases\":[]}]}}\n");
  const std::string status = exchange("\"Status\"\n");
  // Only the start is compared, since ip and route depend on whether the first probe has finished.
  EXPECT_TRUE(status.starts_with("{\"Status\":[{\"name\":\"nas\",\"fqdn\":\"nas.Home.Arpa\","))
      << status;
}

TEST_F(ControlPort, SetConfigIsSavedInstalledAndProbed) {
  ASSERT_NO_FATAL_FAILURE(start());
  // With no configuration file, the defaults are domain home.arpa and no servers.
  EXPECT_EQ(get_config(), "{\"Config\":{\"domain\":\"home.arpa\",\"servers\":[]}}\n");
  EXPECT_EQ(exchange("\"Status\"\n"), "{\"Status\":[]}\n");

  // One server answers at home, one only through its VPN address, one not at all.
  auto home = bind_listener(loopback(0));
  ASSERT_TRUE(home);
  const std::uint16_t home_port = local_address(home->get())->port;
  // Away from home and from the pool: a block of its own.
  const std::string vpn_ip = test::lease_loopback_block().address(2);
  auto vpn = bind_listener(socket_address(vpn_ip, 0));
  ASSERT_TRUE(vpn);
  const std::uint16_t vpn_port = local_address(vpn->get())->port;
  std::uint16_t closed_port;
  {
    auto gone = bind_listener(loopback(0));
    ASSERT_TRUE(gone);
    closed_port = local_address(gone->get())->port;
  }
  // Spaces, capitals and a trailing dot: both the saved file and GetConfig must hold "home.arpa".
  Config wanted{.domain = " Home.ARPA. "};
  wanted.servers.push_back(Server{.name = "nas", .home_ip = "127.0.0.1", .port = home_port});
  wanted.servers.push_back(
      Server{.name = "box", .home_ip = "127.0.0.1", .vpn = {{"wg", vpn_ip}}, .port = vpn_port});
  wanted.servers.push_back(Server{.name = "old", .home_ip = "127.0.0.1", .port = closed_port});
  EXPECT_EQ(exchange(set_config_line(wanted)), OK);

  Config normalised = wanted;
  normalised.domain = "home.arpa";
  std::string expected_reply = "{\"Config\":";
  write_config_compact(normalised, expected_reply);
  EXPECT_EQ(get_config(), expected_reply + "}\n");
  auto from_file = parse_config(read_file(config_file()));
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(*from_file, normalised);

  // Literal JSON braces are doubled for fmt; the single {} takes vpn_ip. nas is reached at home,
  // box only through "wg", and old not at all.
  const std::string probed = fmt::format(
      "{{\"Status\":[{{\"name\":\"nas\",\"fqdn\":\"nas.home.arpa\",\"ip\":\"127.0.0.1\","
      "\"route\":\"Home\"}},"
      "{{\"name\":\"box\",\"fqdn\":\"box.home.arpa\",\"ip\":\"{}\",\"route\":{{\"Vpn\":\"wg\"}}"
      "}},"
      "{{\"name\":\"old\",\"fqdn\":\"old.home.arpa\",\"ip\":null,\"route\":\"Unreachable\"}}]}}\n",
      vpn_ip);
  // Polled because probing follows SetConfig on its own schedule, not before the Ok.
  EXPECT_EQ(status_until([&](const std::string& s) { return s == probed; }), probed);

  // Keeping nas under the same domain keeps what was found for it until the
  // next cycle; a renamed server starts unprobed.
  Config renamed = normalised;
  // Keeps servers 0 and 2 (nas and old), then renames old to "new"; the home address stays
  // 127.0.0.1.
  renamed.servers = {normalised.servers[0], normalised.servers[2]};
  renamed.servers[1].name = "new";
  renamed.servers[1].home_ip = "127.0.0.1";
  EXPECT_EQ(exchange(set_config_line(renamed)), OK);
  const std::string status = exchange("\"Status\"\n");
  // Compared only up to new's ip, which depends on whether new has been probed yet.
  EXPECT_TRUE(status.starts_with(
      "{\"Status\":[{\"name\":\"nas\",\"fqdn\":\"nas.home.arpa\",\"ip\":\"127.0.0.1\","
      "\"route\":\"Home\"},{\"name\":\"new\",\"fqdn\":\"new.home.arpa\",\"ip\":"))
      << status;
  // Recheck and Update both answer with Ok.
  EXPECT_EQ(exchange("\"Recheck\"\n"), OK);
  EXPECT_EQ(exchange("{\"Update\":null}\n"), OK);
}

TEST_F(ControlPort, RefusedSetConfigChangesNothing) {
  const std::string stored =
      "{\"domain\":\"lan\",\"servers\":[{\"name\":\"nas\",\"home_ip\":\"127.0.0.1\",\"port\":1}]}";
  ASSERT_NO_FATAL_FAILURE(start(stored));
  const std::string before = get_config();
  Config bad{.domain = "example.com"};
  // A public domain is refused with an Error reply whose whole text is compared.
  EXPECT_EQ(
      exchange(set_config_line(bad)),
      "{\"Error\":\"\\\".com\\\" adalah domain internet sungguhan, bisa bentrok dengan situs asli. "
      "Pakai home.arpa, internal, atau lan.\"}\n");
  // 300 is out of range for an IPv4 octet, so the home address is refused.
  bad = Config{.domain = "lan", .servers = {Server{.name = "nas", .home_ip = "192.168.1.300"}}};
  EXPECT_EQ(exchange(set_config_line(bad)),
            "{\"Error\":\"IP rumah untuk \\\"nas\\\" tidak valid.\"}\n");
  // The file stays byte for byte as written, not rewritten in compact form.
  EXPECT_EQ(read_file(config_file()), stored);
  EXPECT_EQ(get_config(), before);
}

TEST_F(ControlPort, UnreadableRequestsGetNoReplyAndTheDaemonGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Started first: it has the longest wait, the daemon's 5 s receive limit.
  Fd silent = connect_client();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(send_all(silent.get(), "\"Ping\""));
  const auto silent_since = std::chrono::steady_clock::now();
  std::string silent_reply;
  std::chrono::steady_clock::duration silent_took{};
  std::thread silent_reader([&] {
    silent_reply = read_until_closed(silent.get());
    silent_took = std::chrono::steady_clock::now() - silent_since;
  });

  // Each line is malformed: wrong case, an argument Ping does not take, no request, a blank line,
  // two values, a null SetConfig, or bytes that are not valid UTF-8.
  for (const std::string line :
       {"\"ping\"\n", "{\"Ping\":{}}\n", "{}\n", "\n", "\"Ping\" \"Ping\"\n",
        "{\"SetConfig\":null}\n", "\"Pi\xFFng\"\n", "\"Ping\"\xC3\n"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(exchange(line), "");
  }
  {
    // Opened and closed at once with nothing sent; the daemon must go on.
    Fd closed_at_once = connect_client();
    ASSERT_TRUE(closed_at_once);
  }
  EXPECT_EQ(exchange("", true), "");
  // Without its LF, a request is still answered when the sending side ends.
  EXPECT_EQ(exchange("\"Ping\"", true), PONG);

  silent_reader.join();
  EXPECT_EQ(silent_reply, "");
  // At least 4.5 s: the 5 s limit with some slack; 15 s bounds it from above.
  EXPECT_GE(silent_took, 4500ms);
  EXPECT_LT(silent_took, 15s);
  // After every bad request, the daemon still answers a normal Ping.
  EXPECT_EQ(exchange("\"Ping\"\n"), PONG);
}

TEST_F(ControlPort, OnlyTheFirstLineOfAConnectionIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Sending is not ended, so the reply ends only when the daemon closes after the first line;
  // answering more lines would append replies.
  EXPECT_EQ(exchange("\"Ping\"\n\"GetConfig\"\n\"Status\"\n", false), PONG);
}

TEST_F(ControlPort, ALineOfExactlyOneMebibyteIsReadWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  Config wanted{.domain = "lan",
                .servers = {Server{.name = "nas", .home_ip = "127.0.0.1", .port = 1}}};
  std::string config_text;
  write_config_compact(wanted, config_text);
  const std::string head = "{\"SetConfig\":";
  const std::string tail = "}\n";
  // The padding fills the line to MAX_LINE: 1,048,576 − 13 ("{"SetConfig":") − the config's length
  // − 2 ("}" and LF). Spaces between JSON tokens keep the request valid.
  const std::string line =
      head + std::string(MAX_LINE - head.size() - config_text.size() - tail.size(), ' ') +
      config_text + tail;
  ASSERT_EQ(line.size(), MAX_LINE);
  // Sending is not ended, so the LF alone must end the request.
  EXPECT_EQ(exchange(line, false), OK);
  std::string expected = "{\"Config\":" + config_text + "}\n";
  EXPECT_EQ(get_config(), expected);
}

TEST_F(ControlPort, ALongerLineIsCutAtOneMebibyte) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The cut leaves one request and white space: answered.
  EXPECT_EQ(exchange("\"Ping\"" + std::string(MAX_LINE, ' ') + "\n", false), PONG);
  // The cut falls inside the request: no reply, nothing changed.
  const std::string before = get_config();
  Config wanted{.domain = "lan"};
  std::string config_text;
  write_config_compact(wanted, config_text);
  // MAX_LINE spaces come before the configuration, so the cut leaves an unfinished SetConfig.
  EXPECT_EQ(exchange("{\"SetConfig\":" + std::string(MAX_LINE, ' ') + config_text + "}\n", false),
            "");
  EXPECT_EQ(get_config(), before);
}

TEST_F(ControlPort, ConcurrentSetConfigsEndWithFileAndDaemonAlike) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int CLIENTS = 16;
  // Atomic because all 16 client threads increment it.
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // i is copied into each thread; everything else, exchange's this included, is shared by
    // reference.
    clients.emplace_back([&, i] {
      Config config{.domain = "lan"};
      // Client i sends i + 1 servers, so every request differs and the saved file shows which one
      // won.
      for (int k = 0; k <= i; ++k) {
        config.servers.push_back(
            Server{.name = fmt::format("s{}-{}", i, k), .home_ip = "127.0.0.1", .port = 1});
      }
      if (exchange(set_config_line(config)) == OK) ++ok;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok, CLIENTS);
  auto from_file = parse_config(read_file(config_file()));
  ASSERT_TRUE(from_file) << from_file.error();
  std::string expected = "{\"Config\":";
  // The expected reply is built from the file, since which client saved last is not determined.
  write_config_compact(*from_file, expected);
  EXPECT_EQ(get_config(), expected + "}\n");
}

}  // namespace
}  // namespace tavi::e2e
