#pragma once
// The client's transport: API requests over HTTP(S) through the shared
// libcurl client, with the resolved server, bearer token and CA file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "td-commands/transport.hpp"
#include "td-core/http_client.hpp"

namespace td::taldctl {

inline constexpr const char* kUserAgent = "taldctl/1.0.0-rc.9";

class ApiClient : public commands::ApiTransport {
 public:
  ApiClient(std::optional<std::string> server, std::optional<std::string> token,
            std::optional<std::filesystem::path> ca_cert, std::shared_ptr<core::HttpClient> client)
      : server_(std::move(server)),
        token_(std::move(token)),
        ca_cert_(std::move(ca_cert)),
        client_(std::move(client)) {}

  std::optional<std::string> server_url() const override { return server_; }
  commands::CommandResult<commands::ApiResponse> send(const commands::ApiRequest& request) override;

 private:
  std::optional<std::string> server_;  // without trailing "/"
  std::optional<std::string> token_;
  std::optional<std::filesystem::path> ca_cert_;
  std::shared_ptr<core::HttpClient> client_;
};

// Trailing "/" removed from the server; the CA file's certificates trusted
// besides the system roots ("reading {path}", "{path} holds no PEM
// certificate"); 300-second requests.
commands::CommandResult<std::shared_ptr<ApiClient>> build_api_client(
    std::optional<std::string> server, std::optional<std::string> token,
    const std::optional<std::filesystem::path>& ca_cert);

}  // namespace td::taldctl
