#pragma once
// The deliveries of one secret to agents, newest first, page by page (the
// cursor is the last delivery's id). The caller has loaded the secret and
// checked that the principal may read it and list its deliveries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/views/pages.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/secrets.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

using SecretDeliveryPage = core::api::Page<api::SecretDelivery>;

// At most page.size + 1 rows through the (tenant, secret, id) index.
td::Result<SecretDeliveryPage, ApiError> list_secret_delivery_page(store::Tx& tx,
                                                                   const core::Uuid& tenant_id,
                                                                   std::string_view secret_name,
                                                                   const NumericPageRequest& page);

}  // namespace td::api::views
