/*
 * Reads a Config from JSON with the shared coroutine helpers, writes it back indented or compact,
 * and derives each server's host names. Each record type has a field table whose positions are the
 * indices its read_*_field function dispatches on, and the match_*_field functions look keys up in
 * those same tables, so table order and dispatch must stay in step. parse_config runs either over
 * a whole document or awaited inside another reader, such as the IPC request parser. ConfigWriter
 * walks the structure with a stack of first-item flags that places the commas and, when indented,
 * the line breaks.
 */
#include "tavi/config.hpp"

#include <array>

#include "tavi/json_writer.hpp"

namespace tavi {

namespace {

// The flag beside each key marks it as required, so both domain and servers must appear.
constexpr std::array<JsonField, 2> CONFIG_FIELDS{{{"domain", true}, {"servers", true}}};
// Positions 0 to 6 are the cases of read_server_field; only name and home_ip must appear, the
// others may be left out.
constexpr std::array<JsonField, 7> SERVER_FIELDS{{{"name", true},
                                                  {"home_ip", true},
                                                  {"vpn", false},
                                                  {"port", false},
                                                  {"aliases", false},
                                                  {"web_port", false},
                                                  {"extra_ports", false}}};
constexpr std::array<JsonField, 2> VPN_TARGET_FIELDS{{{"label", true}, {"ip", true}}};

// Accepts a number token only up to 65535 and names u16 in the error, so 70000 fails instead of
// wrapping, and the narrowing cast cannot lose bits.
auto read_port(JsonReader& reader) {
  return reader.next_as(
      [](const JsonReader& r, const Result<JsonToken>& token) -> Result<std::uint16_t> {
        auto value = json_unsigned_value(r, token, 0xFFFF, "u16");
        if (!value) return fail(value.error());
        return static_cast<std::uint16_t>(*value);
      });
}

auto read_alias(JsonReader& reader) { return read_json_string(reader); }

TAVI_BEGIN_JSON_COROUTINES
JsonTask<void> read_vpn_target_field(JsonReader& reader, VpnTarget& target, std::size_t field) {
  // Index 0 is label and any other index is ip, which holds because VPN_TARGET_FIELDS has exactly
  // two entries.
  co_return co_await read_json_string_into(reader, field == 0 ? target.label : target.ip);
}

JsonTask<VpnTarget> read_vpn_target(JsonReader& reader) {
  return read_json_record<VpnTarget>(
      reader, {"struct VpnTarget", VPN_TARGET_FIELDS, match_vpn_target_field},
      read_vpn_target_field);
}

// Each case is the key's position in SERVER_FIELDS; the default branch stands for index 6,
// extra_ports.
JsonTask<void> read_server_field(JsonReader& reader, Server& server, std::size_t field) {
  switch (field) {
    case 0:
      co_return co_await read_json_string_into(reader, server.name);
    case 1:
      co_return co_await read_json_string_into(reader, server.home_ip);
    case 2:
      co_return co_await read_json_list(reader, read_vpn_target, server.vpn);
    case 3: {
      auto port = co_await read_port(reader);
      if (!port) co_return fail(port.error());
      server.port = *port;
      co_return {};
    }
    case 4:
      co_return co_await read_json_list(reader, read_alias, server.aliases);
    case 5: {
      // null means absent, exactly like leaving the member out.
      if (co_await reader.peek_kind() == JsonKind::Null) {
        (void)co_await reader.next();
        server.web_port.reset();
        co_return {};
      }
      auto port = co_await read_port(reader);
      if (!port) co_return fail(port.error());
      server.web_port = *port;
      co_return {};
    }
    default:
      co_return co_await read_json_list(reader, read_port, server.extra_ports);
  }
}

JsonTask<Server> read_server(JsonReader& reader) {
  return read_json_record<Server>(reader, {"struct Server", SERVER_FIELDS, match_server_field},
                                  read_server_field);
}

JsonTask<void> read_config_field(JsonReader& reader, Config& config, std::size_t field) {
  // Index 0 is domain; with two fields in CONFIG_FIELDS any other index is servers.
  if (field == 0) co_return co_await read_json_string_into(reader, config.domain);
  co_return co_await read_json_list(reader, read_server, config.servers);
}
TAVI_END_JSON_COROUTINES

// Both written forms differ only in the white space between tokens.
class ConfigWriter {
 public:
  // Appends to `out` rather than replacing it, so a caller can wrap the config in its own text, as
  // the compact form is wrapped inside a Config reply.
  ConfigWriter(std::string& out, bool indented) : out_(out), indented_(indented) {}

  void write(const Config& config) {
    begin('{');
    member("domain");
    append_json_string(out_, config.domain);
    member("servers");
    array(config.servers, [&](const Server& server) { write(server); });
    end('}');
  }

 private:
  void write(const Server& server) {
    begin('{');
    member("name");
    append_json_string(out_, server.name);
    member("home_ip");
    append_json_string(out_, server.home_ip);
    member("vpn");
    array(server.vpn, [&](const VpnTarget& target) {
      begin('{');
      member("label");
      append_json_string(out_, target.label);
      member("ip");
      append_json_string(out_, target.ip);
      end('}');
    });
    member("port");
    append_json_number(out_, server.port);
    member("aliases");
    array(server.aliases, [&](const std::string& alias) { append_json_string(out_, alias); });
    // web_port is written only when set and extra_ports only when non-empty, whereas vpn and
    // aliases always appear, as [] when empty; config_reply_size counts exactly this layout.
    if (server.web_port) {
      member("web_port");
      append_json_number(out_, *server.web_port);
    }
    if (!server.extra_ports.empty()) {
      member("extra_ports");
      array(server.extra_ports, [&](std::uint16_t port) { append_json_number(out_, port); });
    }
    end('}');
  }

  template <class T, class F>
  void array(const std::vector<T>& items, F write_item) {
    // An empty array stays inline as [] even when indented: no flag is pushed and no line break is
    // written.
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    begin('[');
    for (const T& item : items) {
      separate();
      write_item(item);
    }
    end(']');
  }

  // Each opened bracket deepens the indentation and pushes a fresh first-item flag; end pops both,
  // so every begin needs its end.
  void begin(char bracket) {
    out_.push_back(bracket);
    ++level_;
    first_.push_back(true);
  }
  void end(char bracket) {
    --level_;
    first_.pop_back();
    // The closing bracket goes on its own line, one level shallower than the members it closes.
    newline();
    out_.push_back(bracket);
  }
  // Starts a member or an element: a comma unless it is the first, then its line.
  void separate() {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    newline();
  }
  void member(std::string_view key) {
    separate();
    append_json_string(out_, key);
    out_ += indented_ ? ": " : ":";
  }
  void newline() {
    if (!indented_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(2 * level_), ' ');
  }

  std::string& out_;
  bool indented_;
  int level_ = 0;
  // One flag per open bracket, true until that bracket's first member or element is written.
  std::vector<bool> first_;
};

}  // namespace

std::optional<std::size_t> match_config_field(std::string_view key) {
  return match_json_field(CONFIG_FIELDS, key);
}
std::optional<std::size_t> match_server_field(std::string_view key) {
  return match_json_field(SERVER_FIELDS, key);
}
std::optional<std::size_t> match_vpn_target_field(std::string_view key) {
  return match_json_field(VPN_TARGET_FIELDS, key);
}

JsonTask<Config> parse_config(JsonReader& reader) {
  return read_json_record<Config>(reader, {"struct Config", CONFIG_FIELDS, match_config_field},
                                  read_config_field);
}

// reader.read drives the coroutine over the whole text; anything left after the config is refused
// as trailing characters.
Result<Config> parse_config(std::string_view document) {
  JsonReader reader(document);
  return reader.read(parse_config(reader));
}

std::string write_config_indented(const Config& config) {
  std::string out;
  ConfigWriter(out, true).write(config);
  return out;
}

void write_config_compact(const Config& config, std::string& out) {
  ConfigWriter(out, false).write(config);
}

// Joins the name and then each alias, in order, with the domain, e.g. name nas, alias files and
// domain home.lan give nas.home.lan and files.home.lan; an empty domain leaves a trailing dot.
std::vector<std::string> host_names(const Server& server, std::string_view domain) {
  std::vector<std::string> names;
  names.reserve(server.aliases.size() + 1);
  const auto join = [&](std::string_view label) {
    std::string name(label);
    name += '.';
    name.append(domain);
    names.push_back(std::move(name));
  };
  join(server.name);
  for (const std::string& alias : server.aliases) join(alias);
  return names;
}

}  // namespace tavi
