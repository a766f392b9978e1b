/*
 * Exercises the directory session against a running slapd, and against bare loopback sockets where
 * a server has to stay silent or hang up. The fixture supplies the server, a StartTLS target that
 * tests copy and alter, and a session already bound as the service account. Tests with several
 * inputs walk a table of cases, and SCOPED_TRACE or the failure message tells which row broke. The
 * expected names and counts depend on the entries loaded into that server, so a change to its data
 * has to be matched here.
 */
#include "td-api/directory/session.hpp"

#include <algorithm>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-api/directory/filter.hpp"
#include "testing/log_capture.hpp"
#include "testing/result_matchers.hpp"
#include "testing/slapd.hpp"

namespace td::api::directory {
namespace {

using td::testing::IsErr;
using td::testing::IsOk;
using td::testing::IsOkAnd;
using td::testing::SlapdServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Matches a person by either attribute, so one filter serves directories that use sAMAccountName
// and those that use uid. The {username} marks are filled in by the filter builders.
constexpr std::string_view STANDARD_FILTER =
    "(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))";
// Held as std::string so that "uid=alice," + PEOPLE concatenates; two string literals could not be
// added.
const std::string PEOPLE = SlapdServer::PEOPLE;
const std::string GROUPS = SlapdServer::GROUPS;

class DirectorySessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SLAPD_OR_FAIL(slapd_); }

  // The baseline that should connect: tests change one field at a time, so a failure points at
  // that field. Fields not named keep their defaults, among them an empty egress_deny and the 10 s
  // and 30 s time-outs.
  DirectoryTarget start_tls() const {
    return {.url = slapd_->ldap_url(),
            .start_tls = true,
            .bind_dn = SlapdServer::SERVICE_DN,
            .ca_pem = slapd_->ca_pem()};
  }

  // Throws instead of asserting, because the ASSERT macros return without a value and so only work
  // in void functions. GoogleTest reports the exception as a failure of the test.
  DirectorySession service_session() const {
    auto session =
        DirectorySession::connect(start_tls(), core::WipedText(SlapdServer::SERVICE_PASSWORD));
    if (!session) throw std::runtime_error(session.error().text());
    return std::move(*session);
  }

  // A directory may return entries in any order, so the names are sorted; expected lists with
  // several names have to be sorted as well.
  static std::vector<std::string> dns(const std::vector<SearchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.dn);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Null until SetUp has run, so the helpers above must not be called earlier. The fixture does
  // not delete it.
  SlapdServer* slapd_ = nullptr;
};

// A search follows each connect because the directory hides its people from anonymous readers:
// finding alice shows that the bind took effect on the same connection.
TEST_F(DirectorySessionTest, ServiceAccountBindsPlainWithStartTlsAndOverLdaps) {
  struct Case {
    const char* what;
    DirectoryTarget target;
  };
  // The rows without TLS leave ca_pem unset. The rows with a base DN check that valid_url accepts
  // commas behind the host and that connect_url cuts them off.
  const Case cases[] = {
      {"plain", {.url = slapd_->ldap_url(), .bind_dn = SlapdServer::SERVICE_DN}},
      {"StartTLS", start_tls()},
      {"ldaps",
       {.url = slapd_->ldaps_url(),
        .bind_dn = SlapdServer::SERVICE_DN,
        .ca_pem = slapd_->ca_pem()}},
      {"ldaps ignores start_tls",
       {.url = slapd_->ldaps_url(),
        .start_tls = true,
        .bind_dn = SlapdServer::SERVICE_DN,
        .ca_pem = slapd_->ca_pem()}},
      // An LDAP URL may name a base DN, commas and all; the connection
      // takes its host and port.
      {"URL with a base DN",
       {.url = slapd_->ldap_url() + "/" + std::string(SlapdServer::BASE) + "?uid?sub",
        .bind_dn = SlapdServer::SERVICE_DN}},
      {"ldaps URL with a base DN",
       {.url = slapd_->ldaps_url() + "/" + std::string(SlapdServer::BASE),
        .bind_dn = SlapdServer::SERVICE_DN,
        .ca_pem = slapd_->ca_pem()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session =
        DirectorySession::connect(c.target, core::WipedText(SlapdServer::SERVICE_PASSWORD));
    ASSERT_THAT(session, IsOk()) << session.error().text();
    auto found = session->search(PEOPLE, SearchScope::subtree, "(uid=alice)", {"uid"});
    ASSERT_THAT(found, IsOk()) << found.error().text();
    EXPECT_THAT(dns(*found), ElementsAre("uid=alice," + PEOPLE));
  }
}

TEST_F(DirectorySessionTest, ConnectRefusals) {
  // Applies one change to a fresh copy of the baseline, so the rows cannot affect each other.
  auto with = [&](auto change) {
    DirectoryTarget t = start_tls();
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    DirectoryTarget target;
    std::string password;
    bool unreachable;
    std::string text;  // a prefix of the error's text
  };
  // Port 0 lets the system choose a free port, getsockname reads which one, and closing the socket
  // leaves nobody listening there, so a connection to it is refused.
  const int closed_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }();
  // The flag separates problems found in the settings, which fail before any traffic, from those
  // met on the way to the directory. Text that is no PEM fails in check_ca_pem, so it is false;
  // another CA's certificate parses well and fails only in the TLS handshake, so it is true. Rows
  // whose text stops after "refused: " leave the rest open, because the wording comes from the TLS
  // library.
  const Case cases[] = {
      {"wrong service password", start_tls(), "wrong", true,
       "directory unreachable or refused: the service account's bind was refused"},
      {"empty service password is never sent", start_tls(), "", true,
       "directory unreachable or refused: the service account's bind was refused"},
      // The server is reached first: what stands in the way shows before
      // the empty password does.
      {"empty service password, nothing listens",
       with([&](auto& t) { t.url = "ldap://127.0.0.1:" + std::to_string(closed_port); }), "",
       true, "directory unreachable or refused: Can't contact LDAP server"},
      {"unknown service DN", with([](auto& t) { t.bind_dn = "cn=nobody,dc=example,dc=test"; }),
       SlapdServer::SERVICE_PASSWORD, true,
       "directory unreachable or refused: the service account's bind was refused"},
      {"ca_pem that is no PEM", with([](auto& t) { t.ca_pem = "not a certificate"; }),
       SlapdServer::SERVICE_PASSWORD, false, "ca_pem: "},
      {"certificate of another CA", with([&](auto& t) { t.ca_pem = slapd_->other_ca_pem(); }),
       SlapdServer::SERVICE_PASSWORD, true, "directory unreachable or refused: "},
      {"test CA not among the system's roots", with([](auto& t) { t.ca_pem.reset(); }),
       SlapdServer::SERVICE_PASSWORD, true, "directory unreachable or refused: "},
      {"ldaps with another CA", with([&](auto& t) {
         t.url = slapd_->ldaps_url();
         t.ca_pem = slapd_->other_ca_pem();
       }),
       SlapdServer::SERVICE_PASSWORD, true, "directory unreachable or refused: "},
      {"nothing listens",
       with([&](auto& t) { t.url = "ldap://127.0.0.1:" + std::to_string(closed_port); }),
       SlapdServer::SERVICE_PASSWORD, true, "directory unreachable or refused: "},
      {"a list of URLs", with([&](auto& t) { t.url = slapd_->ldap_url() + " ldap://127.0.0.2"; }),
       SlapdServer::SERVICE_PASSWORD, false, "url is one ldap:// or ldaps:// URL with a host"},
      {"a list of URLs separated by a comma",
       with([&](auto& t) { t.url = slapd_->ldap_url() + ",ldap://127.0.0.2"; }),
       SlapdServer::SERVICE_PASSWORD, false, "url is one ldap:// or ldaps:// URL with a host"},
      {"URL without a host", with([](auto& t) { t.url = "ldap:///"; }),
       SlapdServer::SERVICE_PASSWORD, false, "url is one ldap:// or ldaps:// URL with a host"},
      {"local socket", with([](auto& t) { t.url = "ldapi://%2Ftmp%2Fsock"; }),
       SlapdServer::SERVICE_PASSWORD, false, "url is one ldap:// or ldaps:// URL with a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = DirectorySession::connect(c.target, core::WipedText(c.password));
    ASSERT_THAT(session, IsErr());
    EXPECT_EQ(session.error().unreachable, c.unreachable);
    // text() adds its prefix only to unreachable errors, so the rows with a bare prefix also check
    // that nothing was put in front.
    EXPECT_THAT(session.error().text(), StartsWith(c.text));
  }
}

TEST_F(DirectorySessionTest, APeerInADeniedNetworkIsRefusedBeforeAnythingIsSent) {
  // The library resolves the URL's host itself: the address it reached is
  // checked, whatever an earlier lookup said.
  // An empty service password, refused without a request, is refused
  // only after the peer passed.
  for (const std::string& url : {slapd_->ldap_url(), slapd_->ldaps_url()})
    for (const std::string password : {SlapdServer::SERVICE_PASSWORD, ""}) {
      // The baseline's start_tls stays set for the ldaps URL, where connect ignores it.
      DirectoryTarget target = start_tls();
      target.url = url;
      // Covers the loopback address the test server is reached at.
      target.egress_deny = {*IpNetwork::parse("127.0.0.0/8")};
      auto session = DirectorySession::connect(target, core::WipedText(password));
      ASSERT_THAT(session, IsErr()) << url;
      // With the empty password this also checks the order: had the bind come first, the error
      // would be the refused service account with denied left false.
      EXPECT_TRUE(session.error().denied);
      // The first address is the host as written in the URL, the second the peer's as read from
      // the socket. They agree here because the URL already holds a numeric address.
      EXPECT_EQ(session.error().text(),
                "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids");
    }
  DirectoryTarget allowed = start_tls();
  // The counterpart: a deny list that does not contain the peer lets the connection through, so
  // the refusals above come from the match and not from having a list.
  allowed.egress_deny = {*IpNetwork::parse("10.0.0.0/8")};
  EXPECT_THAT(DirectorySession::connect(allowed, core::WipedText(SlapdServer::SERVICE_PASSWORD)),
              IsOk());
}

TEST_F(DirectorySessionTest, ServerThatNeverAnswersEndsInTimeOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections from the backlog without an accept, so connecting succeeds
  // and the wait begins with the first request.
  ASSERT_EQ(::listen(fd, 8), 0);  // connections complete, nothing is ever read
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Without TLS the unanswered request is the bind; with it, StartTLS is sent first and waits in
  // vain. Both have to end by operation_timeout.
  for (const bool tls : {false, true}) {
    // 300 ms keeps the test short; the defaults would hold it for up to 30 s in each round.
    DirectoryTarget target{.url = url,
                           .start_tls = tls,
                           .bind_dn = SlapdServer::SERVICE_DN,
                           .connect_timeout = std::chrono::milliseconds(300),
                           .operation_timeout = std::chrono::milliseconds(300)};
    // The password must not be empty: bind would refuse it without sending anything, and no
    // time-out would be tested.
    auto session = DirectorySession::connect(target, core::WipedText("pw"));
    ASSERT_THAT(session, IsErr());
    EXPECT_TRUE(session.error().unreachable);
  }
  ::close(fd);
}

// A server that takes the connection and closes it: the operation fails
// with the library's text, and the loss is logged as a warning.
TEST_F(DirectorySessionTest, AnOperationThatFindsTheConnectionGoneLogsIt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Takes the one connection the test makes and closes it at once, playing a server that hangs up.
  std::thread closer([fd] {
    const int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  });
  // Plain LDAP without a bind: nothing is sent before the search.
  DirectoryTarget target{.url = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                         .bind_dn = SlapdServer::SERVICE_DN,
                         .connect_timeout = std::chrono::milliseconds(2000),
                         .operation_timeout = std::chrono::milliseconds(2000)};
  // Capturing starts before the connection is made, so that the count below would also show a
  // stray warning from connect.
  td::testing::LogCapture log(td::log::Level::Warn);
  auto session = DirectorySession::connect(target, std::nullopt);
  ASSERT_THAT(session, IsOk());
  // Waits until the server side has closed, so that the search is certain to meet a dead
  // connection instead of racing with the close.
  closer.join();
  auto found = session->search(PEOPLE, SearchScope::subtree, "(uid=*)", {"uid"});
  ASSERT_THAT(found, IsErr());
  // Compares message rather than text(), and expects no "search {base}: " in front, since a lost
  // connection is not the directory's answer.
  EXPECT_THAT(found.error().message, StartsWith("Can't contact LDAP server"));
  const auto lines = log.lines_of("td_api::directory");
  // Exactly one line: connect logs nothing and the search reports the loss once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("warning LDAP connection error: Can't contact LDAP server"));
  ::close(fd);
}

TEST_F(DirectorySessionTest, ScopesReferralsAndPages) {
  auto session = service_session();
  const std::string alice = "uid=alice," + PEOPLE;
  const std::string frank = "uid=frank,ou=deep," + PEOPLE;
  auto one = session.search(PEOPLE, SearchScope::one_level, "(objectClass=person)", {"1.1"});
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->size(), 5u);  // alice, bob, carol, dave, erin; frank is deeper
  // The count alone could hide a wrong entry in place of a right one, so frank's absence is
  // checked by name.
  const auto one_dns = dns(*one);
  EXPECT_EQ(std::count(one_dns.begin(), one_dns.end(), frank), 0);
  // The referral in the subtree is dropped, never followed.
  auto sub = session.search(PEOPLE, SearchScope::subtree, "(objectClass=*)", {"1.1"});
  ASSERT_THAT(sub, IsOk()) << sub.error().text();
  // search keeps only messages of the entry type, so the referral, which arrives as a reference
  // message, is not counted.
  EXPECT_EQ(sub->size(), 8u);  // the base, ou=deep and six people
  auto base = session.search(alice, SearchScope::base, "(objectClass=*)", {"uid"});
  ASSERT_THAT(base, IsOk());
  EXPECT_THAT(dns(*base), ElementsAre(alice));
  // More entries than the server gives in one request: read page by page.
  auto many = session.search(SlapdServer::MANY, SearchScope::one_level, "(uid=*)", {"1.1"});
  ASSERT_THAT(many, IsOk()) << many.error().text();
  // An exact count shows that the page loop neither loses entries between pages nor reads a page
  // twice.
  EXPECT_EQ(many->size(), static_cast<std::size_t>(SlapdServer::MANY_COUNT));
  // "1.1" asks for no attributes, so read_entry finds a DN and nothing more.
  EXPECT_TRUE(many->front().attrs.empty());
}

TEST_F(DirectorySessionTest, SearchFailuresNameTheBaseOnlyForTheDirectorysAnswer) {
  auto session = service_session();
  struct Case {
    std::string base;
    std::string filter;
    std::string text;
  };
  // The first base lies behind a referral, and the library is told not to follow it, so the
  // server's result code comes back through refused with the base named. The second filter lacks
  // its closing parenthesis and fails in ldap_search_ext, which goes through failed.
  const Case cases[] = {
      {"ou=elsewhere," + PEOPLE, "(uid=*)",
       "directory unreachable or refused: search ou=elsewhere," + PEOPLE + ": Referral"},
      // The library refuses the filter before anything is sent: its text
      // alone.
      {PEOPLE, "(uid=alice", "directory unreachable or refused: Bad search filter"},
  };
  for (const auto& c : cases) {
    auto found = session.search(c.base, SearchScope::subtree, c.filter, {"uid"});
    ASSERT_THAT(found, IsErr()) << c.base;
    EXPECT_THAT(found.error().text(), StartsWith(c.text));
  }
  // A base that does not exist reads as an empty directory.
  auto nowhere = session.search("ou=nowhere," + PEOPLE, SearchScope::subtree, "(uid=*)", {"uid"});
  ASSERT_THAT(nowhere, IsOk()) << nowhere.error().text();
  // The success result matters as much as the empty list: noSuchObject leaves the page loop before
  // the check that turns other codes into errors.
  EXPECT_TRUE(nowhere->empty());
  // The session stays usable after a failed search.
  EXPECT_THAT(session.search(PEOPLE, SearchScope::subtree, "(uid=bob)", {"1.1"}), IsOk());
}

TEST_F(DirectorySessionTest, HostileUserNamesMatchOnlyThemselves) {
  auto session = service_session();
  const std::string carol = "uid=c*rol (x)\\5C," + PEOPLE;
  struct Case {
    std::string user;
    std::vector<std::string> found;
  };
  // Put into the filter unescaped, "*" would match everyone and "alice)(uid=*" would add a
  // condition of its own. "alice\29" is the filter's notation for "alice)", but as a user name it
  // has to stay literal text. The NUL row gives its length of 6, because a plain literal would end
  // at the NUL and become "alice", which does match.
  const Case cases[] = {
      {"alice", {"uid=alice," + PEOPLE}},
      {"ALICE", {"uid=alice," + PEOPLE}},  // the server's own matching rule
      {"c*rol (x)\\", {carol}},
      {"*", {}},
      {"c*", {}},
      {"alice)(uid=*", {}},
      {"*)(|(objectClass=*)", {}},
      {"alice\\29", {}},
      {std::string("alice\0", 6), {}},
      // Bytes sent as they are: non-ASCII text and control bytes.
      {"J\xc3\xb6rg", {}},
      {"alice\t", {}},
      {"alice\n)(uid=*", {}},
  };
  for (const auto& c : cases) {
    auto found = session.search(PEOPLE, SearchScope::one_level,
                                build_user_filter(STANDARD_FILTER, c.user), {"uid"});
    // A malformed filter would be an error, so success together with an empty list shows that the
    // name was escaped into a valid filter that matches nobody.
    ASSERT_THAT(found, IsOk()) << c.user << ": " << found.error().text();
    EXPECT_EQ(dns(*found), c.found) << c.user;
  }
  // The wildcard form lists everyone.
  auto all = session.search(PEOPLE, SearchScope::one_level, build_all_users_filter(STANDARD_FILTER),
                            {"1.1"});
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 5u);
}

TEST_F(DirectorySessionTest, AttributesArriveAsTextOrBytes) {
  auto session = service_session();
  auto found = session.search(PEOPLE, SearchScope::one_level, "(|(uid=alice)(uid=bob))",
                              {"objectGUID", "mail", "displayName", "uid"});
  ASSERT_THAT(found, IsOk());
  ASSERT_EQ(found->size(), 2u);
  // The two entries may come in either order, so each is picked by the start of its DN.
  const auto& alice = found->at(0).dn.starts_with("uid=alice") ? found->at(0) : found->at(1);
  const auto& bob = found->at(0).dn.starts_with("uid=bob") ? found->at(0) : found->at(1);
  // The first three groups of a GUID are stored little-endian, so the bytes 01 02 03 04 read as
  // 04030201 and 05 06 as 0605, while the last eight bytes keep their order.
  EXPECT_EQ(ldap_entry_attr_first(alice, "objectGUID"), "04030201-0605-0807-090a-0b0c0d0e0f10");
  // The names are looked up in other letter case than they were requested in, because LDAP
  // attribute names ignore case.
  EXPECT_EQ(ldap_entry_attr_text(alice, "MAIL"), "alice@example.test");
  EXPECT_EQ(ldap_entry_attr_text(alice, "displayname"), "Alice Liddell");
  // A GUID takes 16 bytes, so a shorter value gives nullopt instead of a partial identifier.
  EXPECT_EQ(ldap_entry_attr_first(bob, "objectGUID"), std::nullopt);  // 4 bytes
  EXPECT_EQ(ldap_entry_attr_text(bob, "mail"), std::nullopt);
  EXPECT_EQ(ldap_entry_attr_first(alice, "uid"), "alice");
}

TEST_F(DirectorySessionTest, GroupMembersThroughMemberOf) {
  auto session = service_session();
  const std::string wildcard = build_all_users_filter(STANDARD_FILTER);
  struct Case {
    std::string group;
    std::vector<std::string> members;
  };
  // The ops group has a comma written as \2C, parentheses and a star in its DN, and these must be
  // escaped again for the filter. An empty group and a missing one both read as no members. A bare
  // "*" would match anyone who has a group if it were passed on unescaped.
  const Case cases[] = {
      {"cn=admins," + GROUPS, {"uid=alice," + PEOPLE}},
      // Direct members only: alice is in staff through admins.
      {"cn=staff," + GROUPS, {"uid=bob," + PEOPLE}},
      {"cn=ops (night)\\2C shift*," + GROUPS, {"uid=c*rol (x)\\5C," + PEOPLE}},
      {"cn=empty," + GROUPS, {}},
      {"cn=missing," + GROUPS, {}},
      {"*", {}},
  };
  for (const auto& c : cases) {
    // The condition is combined with the filter for all users, so entries that are not people stay
    // out even in a subtree search.
    auto found = session.search(PEOPLE, SearchScope::subtree,
                                "(&" + wildcard + format_member_of_filter(false, c.group) + ")",
                                {"objectGUID"});
    ASSERT_THAT(found, IsOk()) << c.group << ": " << found.error().text();
    EXPECT_EQ(dns(*found), c.members) << c.group;
  }
  // One entry's membership, as a sign-in checks it: base scope on the entry.
  const std::string alice = "uid=alice," + PEOPLE;
  // With base scope on one entry the answer is either that entry or nothing, which makes the size
  // a yes or no.
  auto in = session.search(alice, SearchScope::base,
                           format_member_of_filter(false, "cn=admins," + GROUPS), {"1.1"});
  auto out = session.search(alice, SearchScope::base,
                            format_member_of_filter(false, "cn=staff," + GROUPS), {"1.1"});
  ASSERT_THAT(in, IsOk());
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(in->size(), 1u);
  // The service has alice in staff only through admins, and the direct form does not look through
  // groups.
  EXPECT_EQ(out->size(), 0u);
  // The nested form is a valid filter the server takes (this server does
  // not implement the in-chain rule, so it matches nothing here).
  EXPECT_THAT(session.search(PEOPLE, SearchScope::subtree,
                             format_member_of_filter(true, "cn=staff," + GROUPS), {"1.1"}),
              IsOk());
}

TEST_F(DirectorySessionTest, UserBindsAcceptOrRefuse) {
  const std::string alice = "uid=alice," + PEOPLE;
  struct Case {
    std::string dn;
    std::string password;
    bool accepted;
  };
  // A DN that does not exist reads the same as a wrong password: both are answers of the
  // directory, so bind returns false and no error.
  const Case cases[] = {
      {alice, "alice-pw", true},
      {alice, "wrong", false},
      {alice, "", false},  // would be an anonymous bind: never sent
      {"uid=nobody," + PEOPLE, "alice-pw", false},
      {"uid=c*rol (x)\\5C," + PEOPLE, "carol-pw", true},
  };
  for (const auto& c : cases) {
    // A second connection without the service bind, as a sign-in makes it.
    auto session = DirectorySession::connect(start_tls(), std::nullopt);
    ASSERT_THAT(session, IsOk()) << session.error().text();
    auto bound = session->bind(c.dn, c.password);
    // Accepting and refusing are both successful calls, so an error here means that the directory
    // could not decide.
    ASSERT_THAT(bound, IsOk()) << c.dn << ": " << bound.error().text();
    EXPECT_EQ(*bound, c.accepted) << c.dn << " / " << c.password;
  }
  // Any answer but success or invalid credentials is an error naming it.
  auto session = DirectorySession::connect(start_tls(), std::nullopt);
  ASSERT_THAT(session, IsOk());
  // A malformed DN draws a result code other than invalid credentials. It is positive, so bind
  // reports it with the "bind: " prefix.
  auto odd = session->bind("not a dn", "alice-pw");
  ASSERT_THAT(odd, IsErr());
  EXPECT_THAT(odd.error().text(), StartsWith("directory unreachable or refused: bind: "));
}

TEST_F(DirectorySessionTest, AnonymousSessionSeesNothingUntilItBinds) {
  auto session = DirectorySession::connect(start_tls(), std::nullopt);
  ASSERT_THAT(session, IsOk());
  auto before = session->search(PEOPLE, SearchScope::one_level, "(uid=*)", {"1.1"});
  // The directory hides its entries from anonymous readers.
  EXPECT_TRUE(!before || before->empty());
  // Binds on the connection that was already open, so the entries found next are due to the new
  // identity and not to a new session.
  ASSERT_THAT(session->bind("uid=alice," + PEOPLE, "alice-pw"), IsOkAnd(true));
  auto after = session->search(PEOPLE, SearchScope::one_level, "(uid=*)", {"1.1"});
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->size(), 5u);
}

}  // namespace
}  // namespace td::api::directory
