/*
 * Turns environment variables into connector settings and runs a pod's enrollment over HTTP. On
 * the settings side, the typed readers share one lookup that treats absent, empty and non-UTF-8
 * values alike, so a reader only decides what an unusable value leads to. On the enrollment side,
 * a loop reads the token, posts it as JSON and then writes the returned bootstrap, waits for
 * another attempt, or gives up. Secrets pass through buffers that are wiped after use, which makes
 * the order of copying and wiping matter. Failures come back as a message with a list of causes.
 */
#include "td-connector/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::connector {

namespace {

// Copied into a string at once, because strerror may reuse its buffer on a later call.
std::string os_error_text(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------
// Settings

// A set variable: present, not empty and valid UTF-8.
std::optional<std::string> variable(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // The readers below build on this test, so a variable set to "" takes the same path as one left
  // out.
  if (!value || value->empty() || !core::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

ConnectorResult<std::string> required(const EnvLookup& env, std::string_view name) {
  auto value = variable(env, name);
  // The cause list stays empty, so error_text gives just "POD_NAME is not set", for example.
  if (!value) return std::unexpected(ConnectorError{fmt::format("{} is not set", name), {}});
  return std::move(*value);
}

std::string text_or(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto value = variable(env, name);
  // The fallback replaces an empty value too, so a caller cannot tell "set to nothing" from "not
  // set".
  return value ? std::move(*value) : std::string(fallback);
}

// Flags compare the whole value, letter case included.
bool flag(const EnvLookup& env, std::string_view name, std::string_view on_word) {
  auto value = variable(env, name);
  // Unset gives false, and so does any other spelling: "True" or "true " does not match "true".
  return value && *value == on_word;
}

// Comma-separated names: each trimmed, empty ones dropped, order kept.
std::vector<std::string> name_list(const EnvLookup& env, std::string_view name) {
  std::vector<std::string> names;
  auto value = variable(env, name);
  if (!value) return names;
  std::string_view rest = *value;
  // Each pass takes the text before the next comma: " a, ,b" gives "a", then a blank that is
  // dropped, then "b". For the last piece find returns npos, so substr takes all the rest, and it
  // is stored before the loop ends.
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = core::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

std::set<std::string> name_set(const EnvLookup& env, std::string_view name) {
  auto list = name_list(env, name);
  // The set sorts the names and drops repeats: "b,a,b" becomes {a, b}.
  return {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
}

// A JSON object of texts; anything else counts as unset.
std::optional<std::map<std::string, std::string>> text_map(const EnvLookup& env,
                                                           std::string_view name) {
  auto value = variable(env, name);
  if (!value) return std::nullopt;
  auto doc = core::read_json(*value);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const auto& member : doc->get_object()) {
    // One member that is not text discards the whole map, so it is not applied in part:
    // {"a":"b","n":1} counts as unset. An empty object {} gives a map that is present but empty.
    if (!member.value().is_string()) return std::nullopt;
    map[std::string(member.key())] = std::string(member.value().get_string());
  }
  return map;
}

// Decimal with an optional sign; anything else, overflow included, is unset.
std::optional<std::int64_t> signed_number(const EnvLookup& env, std::string_view name) {
  auto value = variable(env, name);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // from_chars reads a leading "-" but no "+", so the plus is removed by hand. Without the second
  // test "+-1" would then be read as -1.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // from_chars stops without an error at the first character that does not fit, so "1000a" is
  // caught only by comparing the end pointer. Overflow shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

Label vector_label(const EnvLookup& env) {
  auto value = variable(env, "TALDRIN_VECTOR_LABEL");
  if (value) {
    const auto eq = value->find('=');
    // Splits at the first "=" only: "app=vector=yes" gives the key "app" and the value
    // "vector=yes". Either side may be empty.
    if (eq != std::string::npos) return Label{value->substr(0, eq), value->substr(eq + 1)};
  }
  // Reached when the variable is unset and also when its value has no "=".
  return Label{std::string(kConnectorLabelKey), std::string(kConnectorLabelValue)};
}

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and cannot
    // overflow. The size of the number is limited, not its length: "065535" passes. On failure the
    // caller's port is left as it was.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// ---------------------------------------------------------------------------
// Enrollment

ConnectorError error(std::string message, std::vector<std::string> causes = {}) {
  return ConnectorError{std::move(message), std::move(causes)};
}

// The whole token file as text.
ConnectorResult<core::WipedText> read_token(const std::string& path) {
  // Puts the cause beneath a common outer message, which error_text joins as "reading PATH: Is a
  // directory", for example.
  auto failed = [&](std::string cause) {
    return std::unexpected(error(fmt::format("reading {}", path), {std::move(cause)}));
  };
  auto text = core::read_whole_secret_file(path);
  if (!text) return failed(text.error().message());
  // The token goes into a JSON string, which has to be valid UTF-8, so other bytes are refused
  // before a body is built.
  if (!core::is_valid_utf8(text->view())) return failed("stream did not contain valid UTF-8");
  return std::move(*text);
}

// {"token":"..."} built without leaving a copy of the token behind.
core::WipedText request_body(std::string_view token) {
  std::string json;
  json.reserve(token.size() * 6 + 16);  // room for every escape: no reallocation
  json.append(R"({"token":)");
  core::append_json_string(json, token);
  json.push_back('}');
  core::WipedText body(json);
  // Has to follow the construction of body, which takes its text from json. The capacity is wiped
  // rather than the size, to cover the whole buffer.
  core::wipe_memory(json.data(), json.capacity());
  return body;
}

// Writes the bootstrap readable by its owner only, through a temporary file
// renamed over `out`, so that Vector never sees half a file.
ConnectorResult<void> write_bootstrap(const std::string& out, std::string_view content) {
  // The temporary file lies in the same directory as `out`, since rename cannot move a file
  // between file systems.
  const std::string temporary = bootstrap_temporary_path(out);
  // A file left by an earlier failed run (or planted there) is not reused.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(error(os_error_text(errno)));
  // O_CREAT with O_EXCL fails if the name exists, even as a symbolic link, so the file written to
  // is one this call created and mode 0600 applies from the start.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error(os_error_text(errno)));
  // Takes errno as an argument because close and unlink may overwrite it before the message is
  // made.
  auto abandon = [&](int saved) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(error(os_error_text(saved)));
  };
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop goes on from the count reached. Empty
  // content skips the loop and leaves an empty file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is simply tried again.
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not refer to content that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno);
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error(os_error_text(saved)));
  }
  // Until this succeeds an existing `out` keeps its old content; the errors above remove at most
  // the temporary file.
  if (::rename(temporary.c_str(), out.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(error(os_error_text(saved)));
  }
  return {};
}

// The parsed answer holds the bootstrap, which carries the pod's
// credentials: its memory is zeroed when released.
class WipingResource final : public boost::json::memory_resource {
  // Uses the aligned form of operator new, which must stay paired with the aligned delete below.
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    // Must come before the delete. Boost.JSON passes the size it asked for at allocation, so the
    // whole block is covered.
    core::wipe_memory(p, bytes);
    ::operator delete(p, bytes, std::align_val_t(alignment));
  }
  // Only the same object counts as equal, so Boost.JSON does not hand memory from one resource to
  // another for release.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// Gives null for a document that is not an object as well as for a missing name, so callers need
// one test. The pointer refers into doc and is valid only as long as doc is.
const boost::json::value* member(const boost::json::value& doc, std::string_view name) {
  const auto* object = doc.if_object();
  return object == nullptr ? nullptr : object->if_contains(name);
}

}  // namespace

std::string error_text(const ConnectorError& e) {
  std::string text = e.message;
  for (const auto& cause : e.causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminating zero, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A leading "[" selects IPv6; anything else is split at its first colon and read as IPv4.
// "::1:8080" therefore has an empty host and fails. No name is ever resolved.
td::Result<SocketAddress> parse_socket_address(std::string_view text) {
  auto invalid = [] { return td::fail("invalid socket address syntax"); };
  SocketAddress address;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The bounds test has to precede the indexing: "[::1]" ends right at the bracket, and
    // "[::1]8080" lacks the colon.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return invalid();
    // In "[::1]:8080" the bracket closes at index 4, so the address is the 3 characters from index
    // 1 and the port starts at index 6.
    std::string_view inside = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // inet_pton does not take a scope, so it is cut off and parsed here. It must be a decimal
    // number that fits 32 bits: "%3" gives 3, while "%eth0" fails.
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view scope = inside.substr(percent + 1);
      if (scope.empty() || scope.find_first_not_of("0123456789") != std::string_view::npos)
        return invalid();
      const auto [end, ec] =
          std::from_chars(scope.data(), scope.data() + scope.size(), address.scope_id);
      if (ec != std::errc() || end != scope.data() + scope.size()) return invalid();
      inside = inside.substr(0, percent);
    }
    in6_addr bytes{};
    host = std::string(inside);
    if (::inet_pton(AF_INET6, host.c_str(), &bytes) != 1) return invalid();
    // Writing the address back gives one spelling for equal addresses: "2001:DB8::1" becomes
    // "2001:db8::1".
    char canonical[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &bytes, canonical, sizeof canonical);
    address.ip = canonical;
    address.ipv6 = true;
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    in_addr bytes{};
    // inet_pton insists on four decimal parts, so "127.0.1" and "localhost" both fail here.
    if (::inet_pton(AF_INET, host.c_str(), &bytes) != 1) return invalid();
    char canonical[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &bytes, canonical, sizeof canonical);
    address.ip = canonical;
  }
  if (!parse_port(port, address.port)) return invalid();
  return address;
}

// Four required variables and the listen address can end the reading; other unusable values become
// a default or stay absent.
ConnectorResult<ConnectorSettings> read_connector_settings(const EnvLookup& env) {
  // Read in this order; the first failure ends the reading.
  ConnectorSettings s;
  s.cache_secret = text_or(env, "TALDRIN_CACHE_SECRET", kDefaultCacheSecret);
  auto agent_url = required(env, "TALDRIN_AGENT_URL");
  if (!agent_url) return std::unexpected(std::move(agent_url.error()));
  s.agent_url = std::move(*agent_url);
  if (auto token = variable(env, "TALDRIN_ENROLLMENT_TOKEN")) {
    s.enrollment_token.emplace(*token);
    // Wipes the plain string once enrollment_token has been made from it; the other way round,
    // wiped bytes would be stored.
    core::wipe_memory(token->data(), token->capacity());
  }
  auto cluster = required(env, "TALDRIN_CLUSTER");
  if (!cluster) return std::unexpected(std::move(cluster.error()));
  s.cluster = std::move(*cluster);
  auto pod_name = required(env, "POD_NAME");
  if (!pod_name) return std::unexpected(std::move(pod_name.error()));
  s.pod_name = std::move(*pod_name);
  s.approved_workloads = name_set(env, "TALDRIN_APPROVED_WORKLOADS");
  s.lease = text_or(env, "TALDRIN_LEASE", kDefaultLease);
  s.restart_pods = flag(env, "TALDRIN_RESTART_PODS", "true");
  auto listen = parse_socket_address(text_or(env, "TALDRIN_LISTEN", kDefaultListen));
  if (!listen) return std::unexpected(ConnectorError{"TALDRIN_LISTEN", {listen.error().message}});
  s.listen = std::move(*listen);
  s.ca_cert = variable(env, "TALDRIN_CA_CERT");
  {
    auto cert = variable(env, "TALDRIN_TLS_CERT");
    auto key = variable(env, "TALDRIN_TLS_KEY");
    // TLS needs both paths. One alone leaves tls unset and is not an error.
    if (cert && key) s.tls = TlsFiles{std::move(*cert), std::move(*key)};
  }
  s.server_image = text_or(env, "TALDRIN_SERVER_IMAGE", "");
  s.vector_service_account = text_or(env, "TALDRIN_VECTOR_SERVICE_ACCOUNT", "");
  auto connector_url = required(env, "TALDRIN_CONNECTOR_URL");
  if (!connector_url) return std::unexpected(std::move(connector_url.error()));
  // The required test ran on the raw value, so "///" counts as set and ends up empty once its
  // slashes are gone.
  s.connector_url = std::move(*connector_url);
  while (s.connector_url.ends_with('/')) s.connector_url.pop_back();
  s.vector_label = vector_label(env);
  s.run_as_user = signed_number(env, "TALDRIN_RUN_AS_USER");
  s.image_pull_secrets = name_list(env, "TALDRIN_IMAGE_PULL_SECRETS");
  s.workload_images = name_list(env, "TALDRIN_WORKLOAD_IMAGES");
  s.protected_secrets = name_set(env, "TALDRIN_PROTECTED_SECRETS");
  // Uses the name read at the top, so the default cache Secret is protected even when no list is
  // given.
  s.protected_secrets.insert(s.cache_secret);
  // The registry credentials the chart gives the connector are not for a
  // Workload to mount.
  s.protected_secrets.insert(s.image_pull_secrets.begin(), s.image_pull_secrets.end());
  s.openshift = flag(env, "TALDRIN_PLATFORM", "openshift");
  s.route_annotations = text_map(env, "TALDRIN_ROUTE_ANNOTATIONS");
  s.workload_pod_labels = text_map(env, "TALDRIN_WORKLOAD_POD_LABELS");
  s.pod_monitors = flag(env, "TALDRIN_POD_MONITORS", "true");
  return s;
}

// Strips slashes itself because enroll_pod passes the URL from its arguments, which did not go
// through the settings.
std::string enrollment_url(std::string_view connector_url) {
  while (connector_url.ends_with('/')) connector_url.remove_suffix(1);
  return std::string(connector_url) + "/enroll";
}

std::string bootstrap_temporary_path(const std::string& out) {
  // Only the last extension changes: "a.b.toml" becomes "a.b.new", and a name without one gains
  // ".new".
  return std::filesystem::path(out).replace_extension("new").string();
}

// One client serves all attempts. An attempt succeeds, fails for good (token file, malformed 2xx
// answer, write error, 403) or is reported and followed by a pause.
ConnectorResult<void> enroll_pod(const EnrollArgs& args, const EnrollOutput& output,
                                 const EnrollPacing& pacing) {
  auto client = core::HttpClient::create(
      {.timeout = pacing.request_timeout, .proxy = core::HttpProxy::environment});
  if (!client) return std::unexpected(error(client.error().message));
  const std::string url = enrollment_url(args.connector_url);
  auto wait = [&] {
    if (pacing.wait)
      pacing.wait(pacing.pause);
    else
      std::this_thread::sleep_for(pacing.pause);
  };

  // Numbering starts at 0, as the printed lines show. The pause also follows the last failed
  // attempt: 300 pauses of 2 seconds make the ten minutes.
  for (int attempt = 0; attempt < pacing.max_attempts; ++attempt) {
    // Read anew each time: the kubelet rotates the projected token.
    auto token = read_token(args.token_file);
    // A token that cannot be read ends the run, even after earlier attempts that were worth
    // retrying.
    if (!token) return std::unexpected(std::move(token.error()));
    // Trimming removes the line end a token file may carry. The body is kept in a named variable
    // so that the view given to the request stays valid through the send.
    const core::WipedText body = request_body(core::trim_white_space(token->view()));

    core::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.view();
    auto answer = client->send(request);
    // No answer at all, a timeout included, is worth another attempt.
    if (!answer) {
      output.err(fmt::format("attempt {}: {}", attempt, answer.error().message));
      wait();
      continue;
    }

    // A 2xx answer is final either way: if it does not parse or has no bootstrap, the run ends
    // instead of retrying.
    if (answer->status >= 200 && answer->status <= 299) {
      auto doc = core::read_json(answer->body.view(),
                                 {.storage = boost::json::make_shared_resource<WipingResource>()});
      if (!doc) return std::unexpected(error(doc.error().message()));
      const auto* bootstrap = member(*doc, "bootstrap");
      if (bootstrap == nullptr || !bootstrap->is_string())
        return std::unexpected(error("no bootstrap in the answer"));
      const auto& text = bootstrap->get_string();
      if (auto written = write_bootstrap(args.out, std::string_view(text.data(), text.size()));
          !written)
        return written;
      // Needed only for the printed line; without a textual id the pod is still enrolled and "?"
      // is shown.
      const auto* instance = member(*doc, "instance_id");
      output.out(
          fmt::format("enrolled as instance {}", instance != nullptr && instance->is_string()
                                                     ? std::string_view(instance->get_string())
                                                     : std::string_view("?")));
      return {};
    }

    if (answer->status == 403) {
      // Stays empty when the body is not JSON or its "error" is not text; the refusal is reported
      // all the same.
      std::string reason;
      if (auto doc = core::read_json(answer->body.view())) {
        const auto* text = member(*doc, "error");
        if (text != nullptr && text->is_string()) reason = text->get_string();
      }
      return std::unexpected(error(fmt::format("the connector refused this pod: {}", reason)));
    }

    // Any other status lands here, such as 404 or 503. The body may hold arbitrary bytes, so it is
    // made valid UTF-8 before printing.
    output.err(fmt::format("attempt {}: {} {}", attempt, core::http_status_text(answer->status),
                           core::to_valid_utf8(answer->body.view())));
    wait();
  }
  return std::unexpected(error("the connector did not enroll this pod in ten minutes"));
}

}  // namespace td::connector
