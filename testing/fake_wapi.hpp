#pragma once
// A stand-in Infoblox grid master for tests: its web API over HTTPS on
// 127.0.0.1 (`grid`, `network`, `ipv4address`, `record:host`) with Basic
// authentication, filters on the fields the connection asks by, and paged
// answers. Records are plain JSON objects as the grid returns them.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "testing/fake_https.hpp"

namespace td::testing {

class FakeWapi {
 public:
  FakeWapi(std::string username, std::string password);

  // "https://127.0.0.1:{port}/wapi/v2.12".
  std::string url() const;
  const std::string& ca_pem() const { return server_.ca_pem(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  // The records served; replace them between runs.
  void set_networks(std::vector<boost::json::value> networks);
  void set_addresses(std::vector<boost::json::value> addresses);
  void set_hosts(std::vector<boost::json::value> hosts);
  // Every read of `object` answers this instead.
  void fail(const std::string& object, Answer answer);

 private:
  Answer serve(const SeenRequest& request);

  std::string authorization_;
  mutable std::mutex mutex_;
  std::vector<boost::json::value> networks_, addresses_, hosts_;
  std::map<std::string, Answer> failures_;
  // Page id to the objects still to be handed out and the page size.
  std::map<std::string, std::pair<std::vector<boost::json::value>, std::size_t>> pages_;
  int next_page_ = 0;
  FakeHttpsServer server_;
};

}  // namespace td::testing
