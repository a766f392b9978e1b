#pragma once
// A stand-in Grafana for tests, over the stand-in HTTPS server: the health
// endpoint with a settable version, and rule groups per folder through the
// Prometheus conversion API (list, create or replace, delete), each group
// kept as it was posted. Rule requests need the bearer token and the data
// source headers.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "testing/fake_https.hpp"

namespace td::testing {

class FakeGrafana {
 public:
  FakeGrafana(std::string token, std::string datasource);

  std::string url() const { return server_.url("/"); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  std::vector<SeenRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  void set_version(std::string version);
  // Requests of `method` to the rule groups are answered `status` with a
  // Location on this server, where any request is answered 200 `{}`;
  // status 0 answers them again.
  void set_moved(std::string method, int status);
  // Folder title -> group name -> group.
  std::map<std::string, std::map<std::string, boost::json::value>> folders() const;
  void put_group(const std::string& folder, const boost::json::value& group);

 private:
  Answer answer(const SeenRequest& request);

  std::string token_;
  std::string datasource_;
  mutable std::mutex mutex_;
  std::string version_ = "12.2.0";
  std::map<std::string, int> moved_;
  std::map<std::string, std::map<std::string, boost::json::value>> folders_;
  FakeHttpsServer server_;
};

}  // namespace td::testing
