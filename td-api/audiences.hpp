#pragma once
// The audience check of OpenID Connect ID tokens: beside our own client id
// (which the token verification accepts by itself), an ID token may name
// only the audiences configured in `auth.oidc_audiences`. Compared byte for
// byte: no case folding, trimming or URL normalisation.

#include <span>
#include <string_view>

#include "td-api/config/auth.hpp"

namespace td::api {

class TrustedAudiences {
 public:
  // Keeps a reference to the configured list; it must outlive the check.
  explicit TrustedAudiences(std::span<const Id> configured) : configured_(configured) {}

  bool is_trusted_audience(std::string_view audience) const;
  bool operator()(std::string_view audience) const { return is_trusted_audience(audience); }

 private:
  std::span<const Id> configured_;
};

}  // namespace td::api
