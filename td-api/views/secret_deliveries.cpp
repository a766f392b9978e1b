/*
 * Builds one page of a secret's deliveries in three steps: read the rows, cut them to the page
 * size and set the cursor, then look up the users of the remaining rows together and fill the
 * items. A failed read or lookup ends the call with an ApiError and no partial page.
 */
#include "td-api/views/secret_deliveries.hpp"

#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/views/actors.hpp"
#include "td-store/secrets.hpp"

namespace td::api::views {

td::Result<SecretDeliveryPage, ApiError> list_secret_delivery_page(store::Tx& tx,
                                                                   const core::Uuid& tenant_id,
                                                                   std::string_view secret_name,
                                                                   const NumericPageRequest& page) {
  auto rows =
      store::list_secret_deliveries(tx, tenant_id, secret_name, page.before,
                                    static_cast<std::int64_t>(common::fetch_limit(page.size)));
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  SecretDeliveryPage result;
  // A surplus row proves that another page exists. With size 2 and ids 12, 11, 10, row 10 is
  // dropped and the cursor becomes 11.
  if (rows->size() > page.size) {
    rows->resize(page.size);
    if (!rows->empty()) result.next_cursor = common::encode_number_cursor(rows->back().id);
  }
  std::vector<core::Uuid> users;
  // Runs after the cut, so the dropped row's user is not looked up.
  for (const auto& row : *rows)
    if (row.user_id) users.push_back(*row.user_id);
  auto actors = load_actor_map(tx, users);
  if (!actors) return std::unexpected(std::move(actors.error()));
  result.items.reserve(rows->size());
  // Strings are moved out of the rows here, so the rows must not be read afterwards.
  for (auto& row : *rows) {
    result.items.push_back(api::SecretDelivery{.version = row.version,
                                               .agent_id = row.agent_instance_id,
                                               .host = std::move(row.host),
                                               .agent_kind = row.agent_kind,
                                               .channel = std::move(row.channel),
                                               .assurance = row.assurance,
                                               .identity_subject = std::move(row.identity_subject),
                                               .user = resolve_actor(*actors, row.user_id),
                                               .ts = row.ts});
  }
  return result;
}

}  // namespace td::api::views
