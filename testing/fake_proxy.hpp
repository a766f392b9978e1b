#pragma once
// A stand-in HTTP proxy on 127.0.0.1 that the process environment names
// for every scheme while it lives, so a test can tell whether a client went
// through it. It records what it was asked (a plain request by its absolute
// URL, a tunnel as CONNECT host:port) and refuses it with 502, so nothing
// reaches the real peer through it.
//
// The proxy variables are set as libcurl reads them: `http_proxy` (lower
// case only), `https_proxy` and `HTTPS_PROXY`, `all_proxy` and
// `ALL_PROXY`; `no_proxy` and `NO_PROXY` are set empty, so that no host
// (127.0.0.1 and localhost included) is exempt. Every one is put back as it
// was when the object goes. Make it before the test starts any thread that
// may read the environment, and let it go after they ended.

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/fake_http.hpp"

namespace td::testing {

class FakeProxyEnvironment {
 public:
  FakeProxyEnvironment() {
    proxy_.set_answers({Answer{502, "through the proxy", {}}});
    const std::string url = proxy_.url();
    for (const char* name : kProxyVariables) set(name, url);
    for (const char* name : kExemptVariables) set(name, "");
  }
  ~FakeProxyEnvironment() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  FakeProxyEnvironment(const FakeProxyEnvironment&) = delete;
  FakeProxyEnvironment& operator=(const FakeProxyEnvironment&) = delete;

  // What the proxy was asked, in order: "GET http://127.0.0.1:…/path",
  // "CONNECT 127.0.0.1:…".
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : proxy_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::vector<SeenRequest> requests() const { return proxy_.requests(); }
  // "http://127.0.0.1:{port}", as the variables name it (for a child
  // process's environment).
  std::string url() const { return proxy_.url(); }

 private:
  static constexpr std::array kProxyVariables = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                                 "all_proxy", "ALL_PROXY"};
  static constexpr std::array kExemptVariables = {"no_proxy", "NO_PROXY"};

  void set(const char* name, const std::string& value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  FakeHttpServer proxy_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace td::testing
