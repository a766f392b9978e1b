#pragma once
// Changes of hosts: one host's manual labels, kind, availability and owner
// under an optional If-Match; the owner of every host a selector matches,
// in one transaction; and one action (manual labels or forgetting) on many
// hosts, each host its own operation.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/result.hpp"
#include "td-store/inventory.hpp"

namespace td::api::mgmt::hosts {

// The keys the system sets itself.
bool is_built_in_label_key(std::string_view key);

// How a refused label key is named in the messages of a label check.
enum class KeyQuoting { bare, json };

// One diagnostic per refused entry, in key order, at "<prefix>.<key>":
// "label.invalid_key" "invalid label key <key>", "label.builtin" "label
// <key> is built in", "label.invalid_value" "invalid value of label <key>"
// (an unset value is not examined). Any: 422 "label.invalid" "invalid
// labels".
td::Result<void, ApiError> check_label_entries(
    std::string_view prefix, const std::map<std::string, std::optional<std::string>>& labels,
    KeyQuoting quoting);

// The manual labels of a patch or a bulk action.
td::Result<void, ApiError> check_manual_labels(const api::LabelEdits& labels);

// None when no kind was asked for or it is the current one.
std::optional<core::HostKind> filter_kind_change(const std::optional<core::HostKind>& requested,
                                                 std::string_view current);

// The team found for the slug, or 422 "host.unknown_team" "no team <slug>".
td::Result<core::Uuid, ApiError> require_owner_team(const std::optional<core::Uuid>& team,
                                                    std::string_view slug);

// The change of one host in its own transaction: authorization, writes,
// audit ("host.update"), commit, then the event "host.updated".
td::Result<std::pair<api::HostDetail, store::HostRecord>, ApiError> apply_host_patch(
    auth::TenantAuth& auth, std::string_view reference, const api::HostPatch& patch,
    const http::Headers* if_match_from);

// 200 with the changed host and its ETag.
common::HandlerAnswer update_host(auth::TenantAuth& auth, std::string_view reference,
                                  const http::Headers& headers, const api::HostPatch& patch);

common::HandlerAnswer bulk_hosts(auth::TenantAuth& auth, const api::HostBulk& body);

common::HandlerAnswer set_host_owners(auth::TenantAuth& auth, const api::OwnerChange& body);

}  // namespace td::api::mgmt::hosts
