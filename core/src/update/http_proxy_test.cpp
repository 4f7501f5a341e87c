#include "update/http_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavi {
namespace {

EnvironmentLookup from(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    if (auto found = vars.find(name); found != vars.end()) return found->second;
    return std::nullopt;
  };
}

TEST(ChooseProxy, FirstUsableVariableInOrderWins) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"http_proxy", "http://p6:1"}}, "http://p6:1"},
      {{{"http_proxy", "http://p6:1"}, {"HTTP_PROXY", "http://p5:1"}}, "http://p5:1"},
      {{{"HTTP_PROXY", "http://p5:1"}, {"https_proxy", "http://p4:1"}}, "http://p4:1"},
      {{{"https_proxy", "http://p4:1"}, {"HTTPS_PROXY", "http://p3:1"}}, "http://p3:1"},
      {{{"HTTPS_PROXY", "http://p3:1"}, {"all_proxy", "socks5://p2:1"}}, "socks5://p2:1"},
      {{{"all_proxy", "socks5://p2:1"}, {"ALL_PROXY", "https://p1:1"}}, "https://p1:1"},
      // Empty or unusable values are passed over.
      {{{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://p5:1"}}, "http://p5:1"},
      {{{"ALL_PROXY", "gopher://p1:1"}, {"http_proxy", "http://p6:1"}}, "http://p6:1"},
      {{{"ALL_PROXY", "http://"}, {"http_proxy", "http://p6:1"}}, "http://p6:1"},
      // A bare host is an http proxy; credentials stay in the URL.
      {{{"HTTPS_PROXY", "proxy.local:3128"}}, "http://proxy.local:3128"},
      {{{"HTTPS_PROXY", "http://user:secret@proxy.local:3128"}},
       "http://user:secret@proxy.local:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_proxy(from(c.vars)), c.proxy);
  }
}

TEST(ChooseNoProxy, UpperCaseFirstThenLowerCase) {
  EXPECT_EQ(choose_no_proxy(from({})), "");
  EXPECT_EQ(choose_no_proxy(from({{"no_proxy", "a.lan"}})), "a.lan");
  EXPECT_EQ(choose_no_proxy(from({{"no_proxy", "a.lan"}, {"NO_PROXY", "b.lan,c.lan"}})),
            "b.lan,c.lan");
}

}  // namespace
}  // namespace tavi
