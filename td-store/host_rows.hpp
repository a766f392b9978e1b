#pragma once
// Row records of the host, host-label and network-zone queries, each read
// by column name (a statement may list the columns in any order). A column
// that is missing or does not decode ends the read with the decoding error
// naming it.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "td-core/types/host.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// A label map (a host's effective labels, a zone's labels) with its members
// in key order, bytewise, as the code's label maps order them: the store
// keeps them as jsonb, whose own order puts shorter keys first. Anything
// but an object is returned as it is.
boost::json::value labels_in_key_order(const boost::json::value& labels);

// One label of a host from one source.
struct HostLabelRow {
  std::string source;
  std::string key;
  std::string value;
  Timestamp updated_at{};
};

// A host found for a reference the caller gave (`key`): its name, labels,
// id and owner team's slug.
struct HostRefRow {
  std::string key;
  std::string name;
  boost::json::value labels;
  Uuid host_id;
  std::optional<std::string> owner;
};

struct NetworkZoneRow {
  Uuid id;
  InetAddress cidr;
  boost::json::value labels;
};

// A host of a list page; `sort_key` is the page's sort expression as text,
// which the next cursor carries.
struct HostListRow {
  Uuid id;
  std::string name;
  core::HostKind kind = core::HostKind::server;
  core::HostAvailability availability = core::HostAvailability::always_on;
  std::optional<Uuid> owner_team_id;
  boost::json::value labels;
  Timestamp first_seen_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> last_seen_at;
  std::string sort_key;
};

template <>
struct RowShape<HostLabelRow> {
  using T = HostLabelRow;
  static constexpr auto columns =
      row_columns<T>(col("source", &T::source).text(), col("key", &T::key), col("value", &T::value),
                     col("updated_at", &T::updated_at));
};

template <>
struct RowShape<HostRefRow> {
  using T = HostRefRow;
  static constexpr auto columns =
      row_columns<T>(col("key", &T::key), col("name", &T::name),
                     col("labels", &T::labels).via(labels_in_key_order),
                     col("host_id", &T::host_id), col("owner", &T::owner));
};

template <>
struct RowShape<NetworkZoneRow> {
  using T = NetworkZoneRow;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("cidr", &T::cidr), col("labels", &T::labels).via(labels_in_key_order));
};

template <>
struct RowShape<HostListRow> {
  using T = HostListRow;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("name", &T::name), col("kind", &T::kind).text(),
      col("availability", &T::availability).text(), col("owner_team_id", &T::owner_team_id),
      col("labels", &T::labels).via(labels_in_key_order), col("first_seen_at", &T::first_seen_at),
      col("updated_at", &T::updated_at), col("last_seen_at", &T::last_seen_at),
      col("sort_key", &T::sort_key));
};

}  // namespace td::store
