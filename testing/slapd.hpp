#pragma once
// A real OpenLDAP server for tests: Debian's slapd on 127.0.0.1 with a
// small directory of people and groups (nested groups, a referral, names
// full of filter characters, a group "devs" of dave and erin, more entries
// than one search page, three computers), answering
// plain LDAP with StartTLS on one port and LDAPS on another, its
// certificate issued by a test CA. Under root it runs as the unprivileged
// test user (TALDRIN_PG_USER, default "taldrin-pg").

#include <memory>
#include <string>

#include <sys/types.h>

namespace td::testing {

class SlapdServer {
 public:
  static constexpr const char* BASE = "dc=example,dc=test";
  static constexpr const char* PEOPLE = "ou=people,dc=example,dc=test";
  static constexpr const char* GROUPS = "ou=groups,dc=example,dc=test";
  static constexpr const char* MANY = "ou=many,dc=example,dc=test";
  static constexpr const char* COMPUTERS = "ou=computers,dc=example,dc=test";
  static constexpr int MANY_COUNT = 1100;  // more than two search pages
  static constexpr const char* SERVICE_DN = "cn=service,dc=example,dc=test";
  static constexpr const char* SERVICE_PASSWORD = "service-secret";

  // The server of this test process, started on first use; null when it
  // could not start, for the reason `unavailable_reason` gives. Tests fail
  // then, also when slapd is not installed: scripts/setup installs it (see
  // SLAPD_OR_FAIL).
  static SlapdServer* shared();
  static bool installed();
  static std::string unavailable_reason();

  ~SlapdServer();
  SlapdServer(const SlapdServer&) = delete;
  SlapdServer& operator=(const SlapdServer&) = delete;

  // "ldap://127.0.0.1:{port}" (StartTLS offered) and "ldaps://…".
  std::string ldap_url() const;
  std::string ldaps_url() const;
  const std::string& ca_pem() const { return ca_pem_; }
  // A CA that did not issue the server's certificate.
  const std::string& other_ca_pem() const { return other_ca_pem_; }

 private:
  SlapdServer() = default;
  static std::unique_ptr<SlapdServer> start(std::string& failure);
  bool launch(std::string& failure);

  std::string dir_;
  int ldap_port_ = 0;
  int ldaps_port_ = 0;
  pid_t pid_ = -1;
  std::string ca_pem_;
  std::string other_ca_pem_;
};

}  // namespace td::testing

// In a test or its SetUp: `server` becomes the shared server, or the test
// fails (slapd not installed, or it did not start).
#define SLAPD_OR_FAIL(server)                                                          \
  do {                                                                                 \
    server = ::td::testing::SlapdServer::shared();                                     \
    if (server == nullptr) FAIL() << ::td::testing::SlapdServer::unavailable_reason(); \
  } while (false)
