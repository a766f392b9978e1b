#pragma once
// The seam between commands and the management API: requests and answers
// as plain values, and the transport that performs one exchange. The
// client program sends over HTTP(S); the server's in-process runner
// supplies a transport of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-commands/error.hpp"

namespace td::commands {

enum class ApiMethod : std::uint8_t { GET, POST, PUT, PATCH, DELETE };

std::string_view api_method_name(ApiMethod method);

// A request to the agent API instead of the management API.
struct AgentTarget {
  std::optional<std::string> url;  // the transport's server URL when absent
  // Client certificate and key files for mutual TLS.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> identity;
};

struct ApiRequest {
  ApiMethod method = ApiMethod::GET;
  std::string path;  // begins with "/", query already appended
  std::vector<std::pair<std::string, std::string>> headers;  // sent in order
  std::optional<std::string> body;
  std::optional<AgentTarget> agent;
};

struct ApiResponse {
  // Lower-case names, one pair per value; a value that is not visible
  // ASCII arrives as the empty text.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 0;
};

class ApiTransport {
 public:
  virtual ~ApiTransport() = default;
  virtual std::optional<std::string> server_url() const = 0;
  // Exactly one exchange: any status is an answer, no answer is an error.
  virtual CommandResult<ApiResponse> send(const ApiRequest& request) = 0;
};

}  // namespace td::commands
