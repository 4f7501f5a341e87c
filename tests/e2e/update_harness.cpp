/*
 * Builds what the update tests serve and run with: signatures under the test key, manifest JSON, a
 * release server, and the environment of an update run. ReleaseServer::release serves the asset,
 * builds a manifest naming it under this build's platform key, and hands that manifest to publish.
 * publish serves the manifest together with a signature made over those same bytes, so the two
 * served files match. update_environment starts from the common scratch environment, with a free
 * control port and a freshly leased loopback block, and lists the proxy variables to remove.
 */
#include "update_harness.hpp"

#include <sodium.h>

#include <cstdint>
#include <stdexcept>

#include "loopback_block.hpp"
#include "tavi/json_writer.hpp"
#include "tavi/platform.hpp"
#include "tavi/update/run.hpp"

namespace tavi::e2e {

std::string testkey_helper_binary() { return TAVI_TESTKEY_HELPER_BINARY; }
std::string scheduler_probe_binary() { return TAVI_SCHEDULER_PROBE_BINARY; }

// The fixture holds the secret key in the original base64 alphabet, with line feeds ignored while
// decoding; anything that does not decode to exactly a full secret key throws rather than signing
// with a partial key.
std::string sign_with_test_key(std::string_view message) {
  const std::string text = read_file(TAVI_UPDATE_TEST_KEY_FILE);
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  std::size_t length = 0;
  if (sodium_base642bin(secret, sizeof secret, text.data(), text.size(), "\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != sizeof secret) {
    throw std::runtime_error("the test key fixture does not decode");
  }
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret);
  // The encoded-length macro counts the terminating null, which the encoder writes, so the
  // returned string ends at the last base64 character.
  char base64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, signature, sizeof signature,
                    sodium_base64_VARIANT_ORIGINAL);
  return base64;
}

// Strings pass through append_json_string, so they are escaped; the version is written as given, a
// leading "v" included.
std::string manifest_json(const std::string& version,
                          const std::map<std::string, ReleaseAsset>& assets) {
  std::string out = "{\"version\":";
  append_json_string(out, version);
  out += ",\"notes\":\"\",\"date\":\"2026-01-01\",\"assets\":{";
  bool first = true;
  // The flag puts a comma before every asset but the first; an empty map yields "assets":{}, which
  // the tests use for a release with nothing for this platform.
  for (const auto& [key, asset] : assets) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ":{\"url\":";
    append_json_string(out, asset.url);
    out += ",\"sha256\":";
    append_json_string(out, asset.sha256);
    out += ",\"size\":" + std::to_string(asset.size) + "}";
  }
  out += "}}\n";
  return out;
}

void ReleaseServer::publish(const std::string& manifest) {
  serve("/latest.json", manifest);
  // The signature covers the served manifest byte for byte, its trailing line feed included; the
  // .sig body adds a line feed of its own after the base64.
  serve("/latest.json.sig", sign_with_test_key(manifest) + "\n");
}

void ReleaseServer::release(const std::string& version, const std::string& content) {
  serve("/assets/helper", content);
  // The asset URL is relative, so the run joins it to the base URL; its digest and size are those
  // of `content`.
  publish(manifest_json(version, {{std::string(platform::asset_key()),
                                   {"assets/helper", sha256_hex(content), content.size()}}}));
}

ChildEnvironment update_environment(const ScratchDir& scratch, const ReleaseServer& server) {
  ChildEnvironment env =
      scratch_environment(scratch, static_cast<std::uint16_t>(free_loopback_port()),
                          test::lease_loopback_block(), server.url());
  // Both spellings of each proxy variable are removed so that none inherited from the test's
  // environment reaches the child's requests to the loopback server.
  env.unset = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
               "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};
  return env;
}

}  // namespace tavi::e2e
