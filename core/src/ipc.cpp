/*
 * Decodes controller request lines into Request values and encodes Response values as single JSON
 * lines, with exact size predictions for the two large replies. A request is either a bare variant
 * name or an object with one member naming the variant; SetConfig's payload is read by
 * parse_config and every other payload must be null. REQUEST_VARIANTS maps names to Request's
 * alternative indices, checked at compile time. Responses are written by hand, and
 * status_reply_size and config_reply_size mirror that byte layout, so changing an encoder means
 * changing its size function too.
 */
#include "tavi/ipc.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "tavi/json_reader.hpp"
#include "tavi/json_writer.hpp"
#include "tavi/socket.hpp"

namespace tavi {

namespace {

// Positions here are Request's alternative indices: match_request_variant returns them and
// unit_request turns them back into values.
constexpr std::array<std::string_view, 6> REQUEST_VARIANTS{"Ping",   "GetConfig", "SetConfig",
                                                           "Status", "Recheck",   "Update"};
constexpr std::size_t SET_CONFIG_INDEX = 2;

// The build fails if Request gains or loses an alternative or SetConfig moves, which would put the
// name table out of step.
static_assert(std::variant_size_v<Request> == REQUEST_VARIANTS.size());
static_assert(
    std::is_same_v<std::variant_alternative_t<SET_CONFIG_INDEX, Request>, request::SetConfig>);

std::string request_variant_expected() {
  std::string out;
  write_request_variant_expected(out);
  return out;
}

// A payload-less request from its variant index.
Request unit_request(std::size_t index) {
  // Index 2 never arrives here because both callers handle SET_CONFIG_INDEX first; the default
  // branch stands for 5, Update.
  switch (index) {
    case 0:
      return request::Ping{};
    case 1:
      return request::GetConfig{};
    case 3:
      return request::Status{};
    case 4:
      return request::Recheck{};
    default:
      return request::Update{};
  }
}

TAVI_BEGIN_JSON_COROUTINES
// `{"Name":payload}`, with the opening brace already taken.
JsonTask<Request> read_tagged_request(JsonReader& reader) {
  // The object is entered so that its closing brace can be matched below and the level left again.
  if (auto entered = reader.enter(); !entered) co_return fail(entered.error());
  auto key = co_await reader.next();
  if (!key) co_return fail(key.error());
  // An empty object, {}, yields EndObject here instead of a key and is refused as having no
  // member.
  if (key->kind != JsonKind::Key) {
    co_return fail(reader.error_here("invalid length 0, expected one member naming the variant"));
  }
  auto index = match_request_variant(key->text);
  if (!index) co_return fail(reader.error_here(index.error()));

  Request request;
  if (*index == SET_CONFIG_INDEX) {
    auto config = co_await parse_config(reader);
    if (!config) co_return fail(config.error());
    request = request::SetConfig{std::move(*config)};
  } else {
    auto payload = co_await reader.next();
    if (!payload) co_return fail(payload.error());
    // Payload-less variants take only null, as in {"Ping":null}; {"Ping":{}} is refused as not a
    // unit variant.
    if (payload->kind != JsonKind::Null) {
      co_return fail(invalid_json_type(reader, *payload, "unit variant"));
    }
    request = unit_request(*index);
  }

  auto close = co_await reader.next();
  if (!close) co_return fail(close.error());
  // A second member, as in {"Ping":null,"Status":null}, is refused: exactly one member names the
  // variant.
  if (close->kind != JsonKind::EndObject) {
    co_return fail(reader.error_here("invalid length, expected one member naming the variant"));
  }
  reader.leave();
  co_return request;
}

JsonTask<Request> read_request(JsonReader& reader) {
  auto first = co_await reader.next();
  if (!first) co_return fail(first.error());
  // A bare string such as "Status" names a payload-less request directly; SetConfig cannot be
  // written this way because it needs its config.
  if (first->kind == JsonKind::String) {
    auto index = match_request_variant(first->text);
    if (!index) co_return fail(reader.error_here(index.error()));
    if (*index == SET_CONFIG_INDEX) {
      co_return fail(reader.error_here("invalid type: unit variant, expected newtype variant"));
    }
    co_return unit_request(*index);
  }
  if (first->kind == JsonKind::BeginObject) co_return co_await read_tagged_request(reader);
  // Any other first token, a number or an array say, is refused with
  // write_request_variant_expected's text.
  co_return fail(invalid_json_type(reader, *first, request_variant_expected()));
}
TAVI_END_JSON_COROUTINES

// How many commas separate `count` elements.
std::size_t commas_between(std::size_t count) { return count == 0 ? 0 : count - 1; }

// The digits of a port as append_json_number writes them.
std::size_t number_size(std::uint16_t value) {
  // Counting by division makes 0 one digit; 443 gives 3 and 65535 gives 5.
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

void append_status_list(std::string& out, const std::vector<ServerStatus>& servers) {
  out += "{\"Status\":[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_server_status_json(out, servers[i]);
  }
  out += "]}";
}

}  // namespace

// On no match the error lists every known name, e.g. for Foo: unknown variant `Foo`, expected one
// of `Ping`, `GetConfig` and so on up to `Update`.
Result<std::size_t> match_request_variant(std::string_view name) {
  for (std::size_t i = 0; i < REQUEST_VARIANTS.size(); ++i) {
    if (REQUEST_VARIANTS[i] == name) return i;
  }
  return fail(unknown_request_variant(name));
}

std::string unknown_request_variant(std::string_view name) {
  std::string out = fmt::format("unknown variant `{}`, expected one of ", name);
  for (std::size_t i = 0; i < REQUEST_VARIANTS.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", REQUEST_VARIANTS[i]);
  }
  return out;
}

void write_request_variant_expected(std::string& out) { out += "variant identifier"; }

Result<Request> parse_request(std::string_view line) {
  JsonReader reader(line);
  return reader.read(read_request(reader));
}

// Home, Unreachable and Unknown are bare strings; only Vpn is an object carrying its label, e.g.
// {"Vpn":"office"}.
void append_route_json(std::string& out, const Route& route) {
  switch (route.kind) {
    case Route::Kind::Home:
      out += "\"Home\"";
      return;
    case Route::Kind::Vpn:
      out += "{\"Vpn\":";
      append_json_string(out, route.vpn_label);
      out.push_back('}');
      return;
    case Route::Kind::Unreachable:
      out += "\"Unreachable\"";
      return;
    case Route::Kind::Unknown:
      out += "\"Unknown\"";
      return;
  }
}

void append_server_status_json(std::string& out, const ServerStatus& status) {
  out += "{\"name\":";
  append_json_string(out, status.name);
  out += ",\"fqdn\":";
  append_json_string(out, status.fqdn);
  out += ",\"ip\":";
  // A missing address is written as null, which status_reply_size counts as 4 bytes.
  if (status.ip) {
    append_json_string(out, *status.ip);
  } else {
    out += "null";
  }
  out += ",\"route\":";
  append_route_json(out, status.route);
  out.push_back('}');
}

// Each response becomes one LF-terminated line; Ok is the bare string "Ok", and every other
// variant is an object named after it.
std::string encode_response(const Response& response) {
  std::string line;
  line.reserve(128);
  struct Encoder {
    std::string& out;
    void operator()(const response::Pong& pong) const {
      out += "{\"Pong\":{\"version\":";
      append_json_string(out, pong.version);
      out += "}}";
    }
    void operator()(const response::Config& config) const {
      out += "{\"Config\":";
      write_config_compact(config.config, out);
      out.push_back('}');
    }
    void operator()(const response::Status& status) const {
      append_status_list(out, status.servers);
    }
    void operator()(const response::Ok&) const { out += "\"Ok\""; }
    void operator()(const response::Error& error) const {
      out += "{\"Error\":";
      append_json_string(out, error.message);
      out.push_back('}');
    }
  };
  std::visit(Encoder{line}, response);
  line.push_back('\n');
  return line;
}

// Predicts encode_response's byte count for a Status reply without building it; e.g. one Home
// entry with no ip comes to 14 + 32 + the two string sizes + 4 + 6.
std::size_t status_reply_size(const std::vector<ServerStatus>& servers) {
  // {"Status":[ ... ]} and the LF, and one comma fewer than entries.
  std::size_t size = 14 + commas_between(servers.size());
  for (const ServerStatus& status : servers) {
    // {"name":,"fqdn":,"ip":,"route":}
    size += 32 + json_string_size(status.name) + json_string_size(status.fqdn);
    size += status.ip ? json_string_size(*status.ip) : 4;
    switch (status.route.kind) {
      case Route::Kind::Home:
        size += 6;
        break;
      case Route::Kind::Vpn:
        size += 8 + json_string_size(status.route.vpn_label);
        break;
      case Route::Kind::Unreachable:
        size += 13;
        break;
      case Route::Kind::Unknown:
        size += 9;
        break;
    }
  }
  return size;
}

// An empty server list costs nothing beyond the 36, since [] is as long as an opened and a closed
// bracket.
std::size_t config_reply_size(const tavi::Config& config) {
  // {"Config":{"domain":,"servers":[]}} and the LF, and one comma fewer than
  // servers.
  std::size_t size = 36 + json_string_size(config.domain) + commas_between(config.servers.size());
  for (const Server& server : config.servers) {
    // {"name":,"home_ip":,"vpn":[],"port":,"aliases":[]}
    size += 50 + json_string_size(server.name) + json_string_size(server.home_ip);
    // Ports are bare numbers, so only their digits count, e.g. 8080 adds 4.
    size += number_size(server.port) + commas_between(server.vpn.size());
    for (const VpnTarget& target : server.vpn) {
      // {"label":,"ip":}
      size += 16 + json_string_size(target.label) + json_string_size(target.ip);
    }
    size += commas_between(server.aliases.size());
    for (const std::string& alias : server.aliases) size += json_string_size(alias);
    // ,"web_port":
    if (server.web_port) size += 12 + number_size(*server.web_port);
    if (!server.extra_ports.empty()) {
      // ,"extra_ports":[]
      size += 17 + commas_between(server.extra_ports.size());
      for (const std::uint16_t port : server.extra_ports) size += number_size(port);
    }
  }
  return size;
}

void write_response(int fd, const Response& response) {
  // A controller that went away only loses its own reply.
  (void)send_all(fd, encode_response(response));
}

}  // namespace tavi
