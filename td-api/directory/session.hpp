#pragma once
// A session with an LDAP directory over OpenLDAP's client library.
//
// Every call blocks (connecting, TLS, binds, searches): run it on the
// blocking pool, never on the asynchronous threads and never while a
// transaction is held. Each call is bounded by the target's time-outs.
// Referrals are never chased: they could lead to a host that the egress
// check never saw.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-api/directory/entry.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::api::directory {

// The failure of a directory call. `unreachable` failures (connection,
// TLS, protocol, binds and searches) read "directory unreachable or
// refused: {message}"; the others (problems of the settings found before
// any traffic, such as "ca_pem: {reader's message}") read as the bare
// message.
struct DirectoryError {
  bool unreachable = true;
  std::string message;
  // The peer's address is one egress.deny forbids: nothing was sent. Reads
  // as the bare message, answered as "egress.denied".
  bool denied = false;

  std::string text() const;
  friend bool operator==(const DirectoryError&, const DirectoryError&) = default;
};

// Where and how to reach a directory. The settings reader refuses an
// ldap:// URL without StartTLS, so that credentials never travel in clear
// text; the session itself connects as told.
struct DirectoryTarget {
  std::string url;  // one ldap:// or ldaps:// URL
  bool start_tls = false;
  std::string bind_dn;
  // Set: its certificates are the only trust roots of the connection.
  std::optional<std::string> ca_pem;
  std::chrono::milliseconds connect_timeout{10'000};
  // Each operation: StartTLS, a bind, one page of a search.
  std::chrono::milliseconds operation_timeout{30'000};
  // The server's egress.deny: once connected, and before StartTLS or any
  // bind, the peer's address is checked against it, since the library
  // resolves the URL's host again and may reach another address than the
  // one the destination check saw.
  std::vector<IpNetwork> egress_deny;
};

enum class SearchScope { base, one_level, subtree };

// Entries of one search page; the search reads pages of this size.
inline constexpr int SEARCH_PAGE_SIZE = 500;

class DirectorySession {
 public:
  // Connects to the target's URL (StartTLS on an ldap:// URL when
  // `start_tls`) and, when `password` is given, binds as `bind_dn`.
  // Failures: the settings' ("url is one ldap:// or ldaps:// URL",
  // "ca_pem: ..."); "{host} resolves to {ip}, which egress.deny forbids"
  // when the peer's address is denied;
  // "ca_pem: ..."); the library's connection or TLS error; "the service
  // account's bind was refused" when the bind does not succeed, an empty
  // password included (an empty simple bind would be an anonymous one, so
  // it is never sent).
  static Result<DirectorySession, DirectoryError> connect(
      const DirectoryTarget& target, const std::optional<core::WipedText>& password);

  DirectorySession(DirectorySession&&) noexcept;
  DirectorySession& operator=(DirectorySession&&) noexcept;
  ~DirectorySession();

  // All entries of every page (references and intermediate answers are
  // dropped). An empty attribute list asks for all user attributes; "1.1"
  // for none. A missing base (noSuchObject) reads as no entries; any other
  // result but success fails with "search {base}: {result text}".
  Result<std::vector<SearchEntry>, DirectoryError> search(std::string_view base, SearchScope scope,
                                                          std::string_view filter,
                                                          const std::vector<std::string>& attrs);

  // Binds the session again as `dn`: true when the directory accepted the
  // password, false when it refused it (invalid credentials). An empty
  // password is refused without asking the directory. Any other result
  // fails with "bind: {result text}"; connection failures are errors.
  Result<bool, DirectoryError> bind(std::string_view dn, std::string_view password);

 private:
  struct Handle;
  explicit DirectorySession(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace td::api::directory
