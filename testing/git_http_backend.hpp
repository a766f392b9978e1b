#pragma once
// A real Git repository behind the smart HTTP transport for tests: a bare
// repository served by Git's own `git http-backend` as a CGI program behind
// the stand-in HTTPS server, with Basic authorization of one user and
// token. Pushes are accepted only with that login.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_https.hpp"
#include "testing/run_program.hpp"

namespace td::testing {

class GitHttpBackend {
 public:
  GitHttpBackend(std::filesystem::path dir, std::string user, std::string token);

  // The repository's URL, "https://127.0.0.1:{port}/repo.git".
  std::string url() const { return server_.url("/repo.git"); }
  const std::string& ca_pem() const { return server_.ca_pem(); }
  const std::filesystem::path& repository() const { return repo_; }
  std::vector<SeenRequest> requests() const { return server_.requests(); }

  // Runs git with `args` against the bare repository.
  RunResult git(std::vector<std::string> args) const;

 private:
  Answer answer(const SeenRequest& request) const;

  std::filesystem::path dir_;
  std::filesystem::path repo_;
  std::string authorization_;
  FakeHttpsServer server_;
};

}  // namespace td::testing
