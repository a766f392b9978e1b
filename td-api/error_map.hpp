#pragma once
// Store, secrets and service failures as ApiError values, so that one
// database condition gives the same answer everywhere: a duplicate names
// what exists, a dangling reference is a conflict, a busy database tells
// the client to come back, and everything unexpected is logged and
// answered "internal".

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-api/error.hpp"
#include "td-secrets/error.hpp"
#include "td-store/pg/error.hpp"

namespace td::api {

// The failure of the management API's shared service layer.
struct EgressDenied {
  std::string message;
};
struct CatalogFailure {
  std::string cause;
  std::string text() const { return "catalog: " + cause; }
};
struct OtherFailure {
  std::string message;
};
struct InvalidRequest {
  std::string code;
  std::string message;
};
struct ServiceConflict {
  std::string code;
  std::string message;
};
using ServiceError = std::variant<store::StoreError, secrets::SecretsError, EgressDenied,
                                  CatalogFailure, OtherFailure, InvalidRequest, ServiceConflict>;

// The SQLSTATE of a failure the database server reported.
std::optional<std::string> get_db_error_sqlstate(const store::StoreError& error);

// True for the pool's time-out waiting for a free connection.
bool is_pool_timeout(const store::StoreError& error);

struct ConflictText {
  std::string_view code;
  std::string_view detail;
  friend bool operator==(const ConflictText&, const ConflictText&) = default;
};

// For a unique violation: the code and detail its constraint names (the
// "conflict.exists" row for any other name, or none).
std::optional<ConflictText> map_unique_violation_to_conflict(const store::StoreError& error);

ApiError convert_db_error_to_api_error(const store::StoreError& error);
ApiError convert_store_error_to_api_error(const store::StoreError& error);
ApiError convert_secrets_error_to_api_error(const secrets::SecretsError& error);
ApiError problem_from_service_error(const ServiceError& error);

}  // namespace td::api
