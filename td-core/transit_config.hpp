#pragma once
// The settings of the Vault transit key provider, as the `transit` table of
// the server's `secrets` section gives them; the key provider takes them as
// they are. Credentials are only ever named by file.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "td-core/record/core.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/record/path_form.hpp"

namespace td::core {

// How the server logs in to Vault: a table whose key `method` chooses the
// kind and whose other keys belong to that kind.
struct TransitAuth {
  struct Token {
    std::filesystem::path token_file;
    static constexpr auto describe() {
      return core::record<Token>("variant TransitAuth::Token", {.strict = true},
                                 core::field("token_file", &Token::token_file));
    }
    friend bool operator==(const Token&, const Token&) = default;
  };
  struct AppRole {
    std::string role_id;
    std::filesystem::path secret_id_file;
    std::string mount = "approle";
    static constexpr auto describe() {
      using core::field;
      return core::record<AppRole>("variant TransitAuth::AppRole", {.strict = true},
                                   field("role_id", &AppRole::role_id),
                                   field("secret_id_file", &AppRole::secret_id_file),
                                   field("mount", &AppRole::mount).defaulted());
    }
    friend bool operator==(const AppRole&, const AppRole&) = default;
  };
  struct Kubernetes {
    std::string role;
    std::filesystem::path jwt_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
    std::string mount = "kubernetes";
    static constexpr auto describe() {
      using core::field;
      return core::record<Kubernetes>("variant TransitAuth::Kubernetes", {.strict = true},
                                      field("role", &Kubernetes::role),
                                      field("jwt_file", &Kubernetes::jwt_file).defaulted(),
                                      field("mount", &Kubernetes::mount).defaulted());
    }
    friend bool operator==(const Kubernetes&, const Kubernetes&) = default;
  };

  // The tags of `method`, in the order of the alternatives.
  static constexpr std::array<std::string_view, 3> kMethods = {"token", "approle", "kubernetes"};

  std::variant<Token, AppRole, Kubernetes> method;

  friend bool operator==(const TransitAuth&, const TransitAuth&) = default;
};

// Found by argument-dependent lookup from the record reader, which has no
// reader of its own for a choice tagged by a key inside the table.
template <class Src>
bool read_value(const Src& src, TransitAuth& out, core::ReadContext& ctx, std::string_view = {}) {
  namespace msg = core::record_messages;
  if (!src.is_object())
    return ctx.fail(msg::invalid_type(src.found(), "internally tagged enum TransitAuth"));
  std::optional<Src> tag;
  src.each_member([&](std::string_view key, const Src& value) {
    if (key != "method") return true;
    tag.emplace(value);
    return false;
  });
  if (!tag) return ctx.fail(msg::missing_field("method"));
  const auto name = tag->string();
  std::size_t chosen = TransitAuth::kMethods.size();
  if (name) {
    for (std::size_t i = 0; i < TransitAuth::kMethods.size(); ++i) {
      if (TransitAuth::kMethods[i] == *name) chosen = i;
    }
  }
  if (chosen == TransitAuth::kMethods.size()) {
    ctx.push_key("method");
    if (!name) return ctx.fail(msg::invalid_type(tag->found(), "variant identifier"));
    return ctx.fail(msg::unknown_variant(*name, TransitAuth::kMethods));
  }
  auto read_method = [&]<class M>(M method) {
    auto others = [&](auto&& visit) {
      return src.each_member([&](std::string_view key, const Src& value) {
        return key == "method" || visit(key, value);
      });
    };
    if (!core::record_detail::read_members<M>(others, method, ctx)) return false;
    out.method = std::move(method);
    return true;
  };
  switch (chosen) {
    case 0: return read_method(TransitAuth::Token{});
    case 1: return read_method(TransitAuth::AppRole{});
    default: return read_method(TransitAuth::Kubernetes{});
  }
}

struct TransitConfig {
  // Base URL of Vault; must be https (checked when the client is built).
  std::string address;
  // Mount of the transit engine.
  std::string mount = "transit";
  // The transit key that wraps the tenants' data keys.
  std::string key;
  std::optional<std::string> namespace_;
  // Extra trusted root certificates (PEM) for Vault's TLS certificate.
  std::optional<std::filesystem::path> ca_file;
  TransitAuth auth;

  static constexpr auto describe() {
    using core::field;
    return core::record<TransitConfig>(
        "TransitConfig", {.strict = true}, field("address", &TransitConfig::address),
        field("mount", &TransitConfig::mount).defaulted(), field("key", &TransitConfig::key),
        field("namespace", &TransitConfig::namespace_).defaulted(),
        field("ca_file", &TransitConfig::ca_file).defaulted(), field("auth", &TransitConfig::auth));
  }
  friend bool operator==(const TransitConfig&, const TransitConfig&) = default;
};

}  // namespace td::core
