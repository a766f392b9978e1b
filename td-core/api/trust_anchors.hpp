#pragma once
// Trust anchors: the CA certificates a tenant accepts for its agents'
// client certificates. The creation body and the anchor as the API shows
// it; an anchor never changes once made.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// Which names of a client certificate identify the agent's host.
enum class HostMapping { san_dns, cn, san_uri_spiffe };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::HostMapping> {
  static constexpr std::string_view name = "HostMapping";
  static constexpr std::string_view schema = "HostMapping";
  static constexpr std::array<std::string_view, 3> texts = {"san-dns", "cn", "san-uri-spiffe"};
};

namespace td::api {

// TrustAnchorCreate in the API description. Also read as an array of its
// four members in this order.
struct AnchorCreate {
  std::string name;
  std::string ca_pem;
  std::optional<std::string> crl_url;       // null: none
  std::optional<HostMapping> host_mapping;  // null: san-dns
  static constexpr auto describe() {
    return core::record<AnchorCreate>("AnchorCreate", {.strict = true},
                                      core::field("name", &AnchorCreate::name),
                                      core::field("ca_pem", &AnchorCreate::ca_pem),
                                      core::field("crl_url", &AnchorCreate::crl_url),
                                      core::field("host_mapping", &AnchorCreate::host_mapping));
  }
};

// An anchor as the list and the creation answer show it: the stored values,
// and the subject and end of validity of its first certificate when that
// reads (left out otherwise).
struct TrustAnchorView {
  std::string name;
  std::string ca_pem;
  std::optional<std::string> crl_url;
  std::string host_mapping;
  core::Uuid id;
  std::optional<std::string> subject;
  std::optional<core::Timestamp> not_after;
  static constexpr auto describe() {
    using V = TrustAnchorView;
    return core::record<V>(
        "TrustAnchor", {}, core::field("name", &V::name), core::field("ca_pem", &V::ca_pem),
        core::field("crl_url", &V::crl_url).always(), core::field("host_mapping", &V::host_mapping),
        core::field("id", &V::id), core::field("subject", &V::subject).omit_absent(),
        core::field("not_after", &V::not_after).omit_absent());
  }
};

}  // namespace td::api
