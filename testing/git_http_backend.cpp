/*
 * Sets up a bare repository and answers each HTTP request by running Git's CGI program once for
 * it. The server's callback leads to answer(), which checks the login, passes the request on as
 * CGI variables and a body file, and turns the program's output back into status, headers and
 * body. git() reaches the same repository directly, without HTTP or login.
 */
#include "testing/git_http_backend.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "td-core/encoding.hpp"

namespace td::testing {

namespace {

constexpr const char* GIT = "/usr/bin/git";
constexpr const char* HTTP_BACKEND = "/usr/lib/git-core/git-http-backend";

// Shared by the whole process, so overlapping requests never write their bodies to the same file
// name, even when two backends use one directory.
std::atomic<int> request_counter{0};

}  // namespace

// server_ is the last member, so the paths and the expected header exist before the callback that
// reads them is handed over.
GitHttpBackend::GitHttpBackend(std::filesystem::path dir, std::string user, std::string token)
    : dir_(std::move(dir)),
      repo_(dir_ / "repo.git"),
      authorization_("Basic " + core::base64_encode(user + ":" + token)),
      server_([this](const SeenRequest& request) { return answer(request); }) {
  auto made = run_program(dir_, GIT, {"init", "-q", "--bare", "-b", "main", repo_.string()}, {});
  if (made.status != 0) throw std::runtime_error("git init: " + made.err);
}

RunResult GitHttpBackend::git(std::vector<std::string> args) const {
  // -C is an option of git itself and has to stand before the subcommand: {"log"} runs as `git -C
  // <repo> log`.
  args.insert(args.begin(), {"-C", repo_.string()});
  return run_program(dir_, GIT, std::move(args),
                     {"HOME=" + dir_.string(), "GIT_AUTHOR_NAME=Outsider",
                      "GIT_AUTHOR_EMAIL=outsider@example.org", "GIT_COMMITTER_NAME=Outsider",
                      "GIT_COMMITTER_EMAIL=outsider@example.org"});
}

Answer GitHttpBackend::answer(const SeenRequest& request) const {
  auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || auth->second != authorization_)
    return Answer{401, "", {{"WWW-Authenticate", "Basic realm=\"repo\""}}};
  // "/repo.git/info/refs?service=x" splits into PATH_INFO "/repo.git/info/refs" and QUERY_STRING
  // "service=x". The path still names the repository, so GIT_PROJECT_ROOT is its parent dir_.
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
  const int n = ++request_counter;
  const auto in = dir_ / ("cgi-" + std::to_string(n) + ".in");
  // The temporary stream closes at the end of this statement, so the whole body is on disk before
  // the shell opens it.
  std::ofstream(in, std::ios::binary) << request.body;
  auto content_type = request.headers.find("content-type");
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + dir_.string(),
      "GIT_HTTP_EXPORT_ALL=1",
      "REQUEST_METHOD=" + request.method,
      "PATH_INFO=" + path,
      "QUERY_STRING=" + query,
      "CONTENT_TYPE=" + (content_type == request.headers.end() ? "" : content_type->second),
      "CONTENT_LENGTH=" + std::to_string(request.body.size()),
      "REMOTE_USER=git",
      "REMOTE_ADDR=127.0.0.1",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "HOME=" + dir_.string(),
  };
  // The CGI program reads the body from standard input.
  std::vector<std::string> args = {"-c", "exec " + std::string(HTTP_BACKEND) + " < " + in.string()};
  auto ran = run_program(dir_, "/bin/sh", std::move(args), std::move(env));
  std::filesystem::remove(in);
  if (ran.status != 0) return Answer{500, ran.err, {}};
  // CGI output: header lines, a blank line, the body.
  std::string_view out = ran.out;
  std::size_t split = out.find("\r\n\r\n");
  std::size_t skip = 4;
  if (split == std::string_view::npos) {
    split = out.find("\n\n");
    skip = 2;
  }
  if (split == std::string_view::npos) return Answer{500, "no CGI headers", {}};
  Answer answer;
  std::string_view head = out.substr(0, split);
  answer.body = std::string(out.substr(split + skip));
  while (!head.empty()) {
    auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // CGI reports the status as a header, which is not passed on as one; stoi reads "404 Not
    // Found" as 404. Without it the Answer's default status stays.
    if (name == "Status")
      answer.status = std::stoi(value);
    else
      answer.headers.emplace_back(std::move(name), std::move(value));
  }
  return answer;
}

}  // namespace td::testing
