#include "testing/slapd.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_pki.hpp"

namespace td::testing {

namespace {

constexpr const char* SLAPD = "/usr/sbin/slapd";
constexpr const char* SLAPADD = "/usr/sbin/slapadd";

std::string test_user() {
  const char* name = std::getenv("TALDRIN_PG_USER");
  return name != nullptr && *name != '\0' ? name : "taldrin-pg";
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Runs a program to its end with stdout and stderr into `log`; its exit
// status, or -1.
int run(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void chown_tree(const std::filesystem::path& dir, uid_t uid, gid_t gid) {
  ::chown(dir.c_str(), uid, gid);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    ::lchown(e.path().c_str(), uid, gid);
}

// Attributes the stock schema lacks: the binary entry id and the account
// name that other directories use.
constexpr const char* SCHEMA = R"(attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'objectGUID'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'testAccount' AUXILIARY
  MAY ( objectGUID $ sAMAccountName ) )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'dNSHostName'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.4 NAME 'testSite'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.55555.2.2 NAME 'testComputer' AUXILIARY
  MAY ( dNSHostName $ testSite ) )
)";

std::string computer(const std::string& cn, const std::string& attributes) {
  return "dn: cn=" + cn + "," + SlapdServer::COMPUTERS +
         "\nobjectClass: device\nobjectClass: testComputer\ncn: " + cn + "\n" + attributes +
         "\n\n";
}

std::string person(const std::string& dn, const std::string& uid, const std::string& extra) {
  return "dn: " + dn + "\nobjectClass: inetOrgPerson\nobjectClass: testAccount\nuid: " + uid +
         "\ncn: " + uid + "\nsn: " + uid + "\n" + extra + "\n\n";
}

std::string directory_ldif() {
  const std::string people = SlapdServer::PEOPLE;
  const std::string groups = SlapdServer::GROUPS;
  std::string ldif;
  ldif +=
      "dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\n"
      "o: Example\ndc: example\n\n";
  ldif +=
      "dn: cn=service,dc=example,dc=test\nobjectClass: organizationalRole\n"
      "objectClass: simpleSecurityObject\ncn: service\nuserPassword: service-secret\n\n";
  ldif += "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n";
  ldif += "dn: " + groups + "\nobjectClass: organizationalUnit\nou: groups\n\n";
  ldif +=
      "dn: " + std::string(SlapdServer::MANY) + "\nobjectClass: organizationalUnit\nou: many\n\n";
  // alice: a 16-byte GUID (bytes 01..10), mail and display name.
  ldif += person("uid=alice," + people, "alice",
                 "userPassword: alice-pw\nmail: alice@example.test\ndisplayName: Alice Liddell\n"
                 "sAMAccountName: ALICE\nobjectGUID:: AQIDBAUGBwgJCgsMDQ4PEA==");
  // bob: neither mail nor display name; an id of 4 bytes.
  ldif += person("uid=bob," + people, "bob", "userPassword: bob-pw\nobjectGUID:: AAECAw==");
  // carol: a name made of filter characters.
  ldif += person("uid=c*rol (x)\\5C," + people, "c*rol (x)\\", "userPassword: carol-pw");
  // dave and erin share one mail address.
  ldif += person("uid=dave," + people, "dave", "userPassword: dave-pw\nmail: shared@example.test");
  ldif += person("uid=erin," + people, "erin", "userPassword: erin-pw\nmail: shared@example.test");
  // frank lives one level further down.
  ldif += "dn: ou=deep," + people + "\nobjectClass: organizationalUnit\nou: deep\n\n";
  ldif += person("uid=frank,ou=deep," + people, "frank", "userPassword: frank-pw");
  // A referral inside the people: searches must not follow it.
  ldif += "dn: ou=elsewhere," + people +
          "\nobjectClass: referral\nobjectClass: extensibleObject\nou: elsewhere\n"
          "ref: ldap://127.0.0.2:9/ou=elsewhere,dc=example,dc=test\n\n";
  // Groups: staff holds admins (nested) and bob; admins holds alice; a
  // group whose name needs escaping holds carol.
  ldif += "dn: cn=admins," + groups +
          "\nobjectClass: groupOfNames\ncn: admins\nmember: uid=alice," + people + "\n\n";
  ldif += "dn: cn=staff," + groups + "\nobjectClass: groupOfNames\ncn: staff\nmember: cn=admins," +
          groups + "\nmember: uid=bob," + people + "\n\n";
  ldif += "dn: cn=ops (night)\\2C shift*," + groups +
          "\nobjectClass: groupOfNames\ncn: ops (night), shift*\nmember: uid=c*rol (x)\\5C," +
          people + "\n\n";
  // devs: two people who sign in by name (dave and erin).
  ldif += "dn: cn=devs," + groups + "\nobjectClass: groupOfNames\ncn: devs\nmember: uid=dave," +
          people + "\nmember: uid=erin," + people + "\n\n";
  ldif += "dn: cn=empty," + groups +
          "\nobjectClass: groupOfNames\ncn: empty\nmember: " + SlapdServer::SERVICE_DN + "\n\n";
  // Computers: web1 and web3 name their hosts; web2's host name and web3's
  // site hold U+0000 (the base64 values "web2\0.example" and "x\0y").
  ldif += "dn: " + std::string(SlapdServer::COMPUTERS) +
          "\nobjectClass: organizationalUnit\nou: computers\n\n";
  ldif += computer("web1", "dNSHostName: Web1.Example\ntestSite: lab");
  ldif += computer("web2", "dNSHostName:: d2ViMgAuZXhhbXBsZQ==\ntestSite: lab");
  ldif += computer("web3", "dNSHostName: web3.example\ntestSite:: eAB5");
  for (int i = 0; i < SlapdServer::MANY_COUNT; ++i) {
    const std::string id = "m" + std::to_string(10000 + i);
    ldif += "dn: uid=" + id + "," + SlapdServer::MANY + "\nobjectClass: inetOrgPerson\nuid: " + id +
            "\ncn: " + id + "\nsn: " + id + "\n\n";
  }
  return ldif;
}

std::string slapd_conf(const std::string& dir) {
  return "include /etc/ldap/schema/core.schema\n"
         "include /etc/ldap/schema/cosine.schema\n"
         "include /etc/ldap/schema/inetorgperson.schema\n"
         "include /etc/ldap/schema/dyngroup.schema\n"
         "include " +
         dir +
         "/test.schema\n"
         "modulepath /usr/lib/ldap\n"
         "moduleload back_mdb\n"
         "moduleload dynlist\n"
         "pidfile " +
         dir +
         "/slapd.pid\n"
         "loglevel none\n"
         "TLSCertificateFile " +
         dir +
         "/server.crt\n"
         "TLSCertificateKeyFile " +
         dir +
         "/server.key\n"
         "TLSCACertificateFile " +
         dir +
         "/ca.crt\n"
         // One page of a search is as large as one request may be.
         "sizelimit size.soft=500 size.hard=500 size.prtotal=unlimited\n"
         "database mdb\n"
         "suffix \"dc=example,dc=test\"\n"
         "directory " +
         dir +
         "/db\n"
         "maxsize 104857600\n"
         "access to attrs=userPassword by self =xw by anonymous auth by * none\n"
         "access to * by users read by * none\n"
         // memberOf of a person: the groups that list it directly.
         "overlay dynlist\n"
         "dynlist-attrset groupOfURLs memberURL member+memberOf@groupOfNames\n";
}

std::mutex shared_mutex;
std::unique_ptr<SlapdServer> shared_server;
std::string shared_failure;
bool shared_tried = false;

}  // namespace

SlapdServer* SlapdServer::shared() {
  std::lock_guard lock(shared_mutex);
  if (!shared_tried) {
    shared_tried = true;
    if (!installed()) {
      shared_failure = "slapd is not installed (scripts/setup installs it)";
    } else {
      std::string failure;
      shared_server = start(failure);
      if (!shared_server) shared_failure = "slapd did not start: " + failure;
    }
  }
  return shared_server.get();
}

bool SlapdServer::installed() { return ::access(SLAPD, X_OK) == 0; }

std::string SlapdServer::unavailable_reason() {
  std::lock_guard lock(shared_mutex);
  return shared_failure;
}

std::unique_ptr<SlapdServer> SlapdServer::start(std::string& failure) {
  std::unique_ptr<SlapdServer> server(new SlapdServer());
  char dir_template[] = "/tmp/td-slapd-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    failure = "mkdtemp failed";
    return nullptr;
  }
  server->dir_ = dir_template;
  const std::filesystem::path dir = server->dir_;
  std::filesystem::create_directory(dir / "db");

  TestCa ca("slapd test CA");
  TestCa other("another CA");
  LeafOptions leaf;
  leaf.name = "localhost";
  leaf.ext_key_usage = "serverAuth";
  const Pem cert = ca.issue(leaf);
  server->ca_pem_ = ca.cert_pem();
  server->other_ca_pem_ = other.cert_pem();
  write_file(dir / "ca.crt", server->ca_pem_);
  write_file(dir / "server.crt", cert.cert);
  write_file(dir / "server.key", cert.key);
  ::chmod((dir / "server.key").c_str(), 0600);
  write_file(dir / "test.schema", SCHEMA);
  write_file(dir / "slapd.conf", slapd_conf(server->dir_));
  write_file(dir / "data.ldif", directory_ldif());

  const std::string log = (dir / "slapd.log").string();
  if (run({SLAPADD, "-q", "-f", (dir / "slapd.conf").string(), "-l", (dir / "data.ldif").string()},
          log) != 0) {
    failure = "slapadd failed: " + read_file(log);
    return nullptr;
  }
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(test_user().c_str());
    if (user == nullptr) {
      failure = "user " + test_user() + " is missing; run scripts/setup";
      return nullptr;
    }
    chown_tree(dir, user->pw_uid, user->pw_gid);
  }
  // A port taken by someone else between choosing and binding makes slapd
  // exit at once: choose again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (server->launch(failure)) return server;
  }
  return nullptr;
}

bool SlapdServer::launch(std::string& failure) {
  ldap_port_ = free_port();
  ldaps_port_ = free_port();
  const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldap_port_) +
                           "/ ldaps://127.0.0.1:" + std::to_string(ldaps_port_) + "/";
  const std::vector<std::string> args = {SLAPD, "-d", "0", "-f", dir_ + "/slapd.conf", "-h", urls};
  const passwd* user = ::geteuid() == 0 ? ::getpwnam(test_user().c_str()) : nullptr;
  const std::string log = dir_ + "/slapd.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (user != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(user->pw_gid) != 0 ||
                            ::setuid(user->pw_uid) != 0))
      ::_exit(126);
    // A test process that dies takes its server along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Ready once both ports accept; gone when the process ended.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure = read_file(log);
      return false;
    }
    if (port_answers(ldap_port_) && port_answers(ldaps_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  failure = "slapd did not listen: " + read_file(log);
  return false;
}

SlapdServer::~SlapdServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string SlapdServer::ldap_url() const {
  return "ldap://127.0.0.1:" + std::to_string(ldap_port_);
}
std::string SlapdServer::ldaps_url() const {
  return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_);
}

}  // namespace td::testing
