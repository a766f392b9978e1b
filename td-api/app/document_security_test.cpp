// How the API document says each operation is called, against what the
// served applications take: every operation is asked without credentials,
// and the ones that refuse that are asked again with each credential the
// document names for them, under each scheme word, and with one it does
// not name.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/http/scheme_words.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/enum_text.hpp"
#include "testing/api_app.hpp"
#include "testing/seeded_agent.hpp"

namespace td::api::app {
namespace {

namespace json = boost::json;
using core::Uuid;

// One exchange, far enough to know its answer: a success ends at its head
// (a stream or a long poll need not be read), any other answer with its
// first few kilobytes. An answer that does not come within the time asked
// is "held": the request got past whatever would have refused it.
struct Answer {
  long status = 0;  // 0: held
  std::string body;
};

struct Exchange {
  Answer answer;
};

std::size_t on_head_line(char* data, std::size_t size, std::size_t n, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    exchange->answer.status = std::stol(std::string(line.substr(space + 1, 3)));
  } else if (line == "\r\n" && exchange->answer.status >= 200 && exchange->answer.status < 300) {
    return 0;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  auto* exchange = static_cast<Exchange*>(out);
  exchange->answer.body.append(data, size * n);
  return exchange->answer.body.size() > 16384 ? 0 : size * n;
}

struct Ask {
  std::string method;
  std::string url;
  std::vector<std::string> headers;
  std::optional<std::string> body;
};

Answer fetch(const Ask& ask) {
  Exchange exchange;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, ask.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
  if (ask.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (ask.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, ask.body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(ask.body->size()));
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : ask.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_head_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2'000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  const CURLcode done = curl_easy_perform(c);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  if (done == CURLE_OPERATION_TIMEDOUT && exchange.answer.status == 0) return {};
  EXPECT_TRUE(done == CURLE_OK || done == CURLE_WRITE_ERROR || done == CURLE_OPERATION_TIMEDOUT)
      << ask.method << " " << ask.url << ": " << curl_easy_strerror(done);
  return exchange.answer;
}

std::string problem_code(const Answer& answer) {
  boost::system::error_code ec;
  const json::value body = json::parse(answer.body, ec);
  if (ec || !body.is_object()) return "";
  const auto* code = body.as_object().if_contains("code");
  return code && code->is_string() ? std::string(code->as_string()) : "";
}

// A requirement of the document: its scheme names.
using Requirement = std::set<std::string>;

struct Operation {
  std::string id;
  std::string method;  // upper case
  std::string path;
  std::string tag;
  const json::object* item = nullptr;
  std::vector<Requirement> security;  // the alternatives; none: no list
  bool has_security = false;

  bool admits_anyone() const {
    return !has_security ||
           std::ranges::any_of(security, [](const Requirement& r) { return r.empty(); });
  }
  bool names(const Requirement& requirement) const {
    return std::ranges::find(security, requirement) != security.end();
  }
  bool agent() const { return tag.starts_with("agent-"); }
};

std::vector<Operation> operations_of(const json::value& document) {
  std::vector<Operation> out;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      Operation op;
      op.item = &item.as_object();
      op.id = std::string(item.at("operationId").as_string());
      op.method = std::string(method);
      for (char& c : op.method) c = static_cast<char>(c - 'a' + 'A');
      op.path = std::string(path);
      if (const auto* tags = op.item->if_contains("tags"); tags && !tags->as_array().empty())
        op.tag = std::string(tags->as_array().front().as_string());
      if (const auto* security = op.item->if_contains("security")) {
        op.has_security = true;
        for (const auto& alternative : security->as_array()) {
          Requirement requirement;
          for (const auto& [name, scopes] : alternative.as_object()) requirement.emplace(name);
          op.security.push_back(std::move(requirement));
        }
      }
      out.push_back(std::move(op));
    }
  }
  return out;
}

// The scheme word and credential stem of a scheme sent in the
// Authorization header ("vectorToken": "Token", "vector").
std::optional<std::pair<std::string, std::string>> word_and_stem(const std::string& name) {
  const auto names = openapi::authorization_scheme_names(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) {
      const std::string word(http::CREDENTIAL_SCHEME_WORDS[i]);
      return std::pair{word, name.substr(0, name.size() - word.size())};
    }
  return std::nullopt;
}

// The agent kind an agent operation's tag serves.
core::AgentKind kind_of_tag(std::string_view tag) {
  const std::string_view kind = tag.substr(std::string_view("agent-").size());
  if (kind == "fleet") return core::AgentKind::elastic_agent;
  if (kind == "connector") return core::AgentKind::vector;
  return *core::enum_from_text<core::AgentKind>(kind);
}

class DocumentSecurity : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    agents_.emplace(td::testing::served_agent_app(state_));
    tenant_ = make_tenant("acme");
    const auto management = build_management_app(state_);
    const auto agents = build_agent_app(state_);
    auto routes = management.routes();
    routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
    document_ = openapi::to_json(openapi::build_openapi_document(routes));
  }

  // A tenant administrator of its own, with an API token and a session.
  struct Caller {
    std::string token;
    std::string session;
    std::string csrf;
  };
  Caller seed_caller() {
    const Uuid user = make_user("user-" + Uuid::v7().to_string());
    add_member(tenant_, user);
    bind_role(tenant_, user, "admin");
    Caller c;
    c.token = issue_token(tenant_, user);
    c.csrf = "csrf-" + Uuid::v7().to_string();
    c.session = open_session(R"({"user":")" + user.to_string() + R"(","tenant":")" +
                             tenant_.to_string() + R"(","platform":false,"csrf":")" + c.csrf +
                             R"(","created":"2026-01-01T00:00:00Z"})");
    return c;
  }

  // The credentials an agent operation's schemes stand for, by stem, each
  // of an owner of its own; the Fleet agent's id, for its paths.
  struct AgentCallers {
    std::map<std::string, std::string> by_stem;
    std::string fleet_agent;
  };
  AgentCallers seed_agent_callers(const Operation& op) {
    const core::AgentKind kind = kind_of_tag(op.tag);
    AgentCallers out;
    const std::string name = "host-" + Uuid::v7().to_string();
    auto seeded = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return td::testing::seed_approved_agent(tx, tenant_, kind, name, name);
    });
    if (!seeded) throw std::runtime_error(seeded.error().message);
    for (const char* stem : {"agent", "telegraf", "vector", "logstash", "alloy", "taldrinAgent",
                             "fleetAccess"})
      out.by_stem[stem] = seeded->credential;
    out.fleet_agent = name;
    const std::string enrollment = agent::generate_enrollment_token();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "mode) VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', $5, $6)",
        Uuid::v7(), tenant_, "token-" + name, std::string(core::enum_text(kind)),
        agent::credential_digest(enrollment),
        enrollment_mode(op));
    out.by_stem["enrollment"] = enrollment;
    out.by_stem["fleetEnrollment"] = enrollment;
    const std::string connector = agent::generate_connector_token();
    sql("INSERT INTO connector (id, tenant_id, cluster, namespace, credential_hash) "
        "VALUES ($1, $2, $3, 'taldrin', $4)",
        Uuid::v7(), tenant_, name, agent::credential_digest(connector));
    out.by_stem["connector"] = connector;
    return out;
  }

  // The mode of the enrollment token an operation takes: a connector's,
  // or on the Telegraf routes past enrollment the class token its members
  // share.
  static std::string enrollment_mode(const Operation& op) {
    if (op.tag == "agent-connector") return "connector";
    if (op.tag == "agent-telegraf" && op.id != "telegrafEnroll") return "class";
    return "enroll";
  }

  // The operation's address with its path parameters filled in.
  std::string target(const Operation& op, const std::string& fleet_agent = "") const {
    std::string out = op.path;
    const auto* parameters = op.item->if_contains("parameters");
    if (parameters == nullptr) return out;
    for (const auto& p : parameters->as_array()) {
      if (p.at("in") != "path") continue;
      const std::string name(p.at("name").as_string());
      const auto& schema = p.at("schema").as_object();
      std::string value = "x";
      if (name == "agent_id" && !fleet_agent.empty())
        value = fleet_agent;
      else if (const auto* values = schema.if_contains("enum"))
        value = std::string(values->as_array().front().as_string());
      else if (schema.contains("format") && schema.at("format") == "uuid")
        value = Uuid::v7().to_string();
      else if (schema.contains("type") && schema.at("type") == "integer")
        value = "1";
      const std::string placeholder = "{" + name + "}";
      out.replace(out.find(placeholder), placeholder.size(), value);
    }
    return out;
  }

  Ask ask(const Operation& op, std::vector<std::string> headers,
          const std::string& fleet_agent = "") const {
    Ask a{op.method, "", std::move(headers), std::nullopt};
    const std::string path = target(op, fleet_agent);
    a.url = op.agent() ? agents_->url(path) : server_->url(path);
    if (const auto* body = op.item->if_contains("requestBody")) {
      const auto& content = body->at("content").as_object();
      if (content.contains("application/json")) {
        a.body = "{}";
        a.headers.emplace_back("Content-Type: application/json");
      }
    }
    return a;
  }

  // Runs `check` on every operation, a few at once.
  template <class Check>
  void for_each_operation(Check check) {
    const auto ops = operations_of(document_);
    ASSERT_GT(ops.size(), 280u);
    std::atomic<std::size_t> next = 0;
    std::vector<std::thread> workers;
    for (int i = 0; i < 12; ++i)
      workers.emplace_back([&] {
        for (std::size_t at = next++; at < ops.size(); at = next++) check(ops[at]);
      });
    for (auto& worker : workers) worker.join();
  }

  Uuid tenant_;
  std::optional<td::testing::InProcessServer> agents_;
  json::value document_;
};

// The Logstash pipeline is fetched by a URL that holds the agent's token:
// no header carries a credential there, and its document lists one empty
// requirement.
bool credential_in_path(const Operation& op) {
  return op.id == "logstashGetConfig" && op.path.find("{token}") != std::string::npos;
}

// An operation the server refuses without a credential names one on every
// alternative; one it answers without a credential admits a call without.
TEST_F(DocumentSecurity, EveryOperationRefusedWithoutACredentialNamesOne) {
  std::mutex lock;
  std::vector<std::string> wrong;
  std::size_t refused = 0;
  for_each_operation([&](const Operation& op) {
    const Answer answer = fetch(ask(op, {}));
    std::lock_guard guard(lock);
    if (answer.status == 401) {
      ++refused;
      if (op.admits_anyone() && !credential_in_path(op))
        wrong.push_back(op.id + " is refused without a credential, and its document names none");
    } else if (answer.status >= 200 && answer.status < 400 && !op.admits_anyone()) {
      wrong.push_back(op.id + " answers " + std::to_string(answer.status) +
                      " without a credential, and its document asks for one");
    }
  });
  std::ranges::sort(wrong);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(refused, 230u);
}

// Where a management operation asks for a credential, each one its
// document names opens it, under each scheme word, and none other does:
// an API token, the session cookie (with its CSRF token where the method
// needs it). The caller is a tenant administrator, so that a 403 refusing
// the caller where another of its credentials is answered otherwise refuses
// the credential ("needs a signed-in user"), not a role; the same 403 for every
// credential is a role's refusal (a platform operation) and opens it as
// far as this asks. A refusal of a credential is asked again, beside the
// credential answered otherwise, so that what other operations changed
// meanwhile is not taken for it.
TEST_F(DocumentSecurity, TheManagementCredentialsOpenWhatTheDocumentSays) {
  std::mutex lock;
  std::vector<std::string> wrong;
  std::size_t checked = 0;
  std::size_t refused_for_kind = 0;
  for_each_operation([&](const Operation& op) {
    if (op.agent()) return;
    if (fetch(ask(op, {})).status != 401) return;
    // One caller for the asks: none of them spends its credentials.
    const Caller c = seed_caller();
    struct Tried {
      std::string how;
      bool named;
      std::vector<std::string> headers;
      bool cookie_alone = false;
      Answer answer = {};
    };
    std::vector<Tried> tried;
    for (auto word : http::CREDENTIAL_SCHEME_WORDS)
      tried.push_back({"an API token under " + std::string(word),
                       op.names({"apiToken" + std::string(word)}),
                       {"Authorization: " + std::string(word) + " " + c.token}});
    tried.push_back({"an API token under Basic", false, {"Authorization: Basic " + c.token}});
    tried.push_back({"the session cookie alone", op.names({"session"}),
                     {"Cookie: td_session=" + c.session}, true});
    tried.push_back({"the session cookie with its CSRF token",
                     op.names({"session"}) || op.names({"session", "csrfToken"}),
                     {"Cookie: td_session=" + c.session, "X-CSRF-Token: " + c.csrf}});
    for (auto& t : tried) t.answer = fetch(ask(op, t.headers));
    // What an answer says of the caller: its status, code and detail.
    const auto said = [](const Answer& answer) {
      boost::system::error_code ec;
      const json::value body = json::parse(answer.body, ec);
      const auto* detail = !ec && body.is_object() ? body.as_object().if_contains("detail")
                                                   : nullptr;
      return std::to_string(answer.status) + " " + problem_code(answer) + " " +
             (detail != nullptr && detail->is_string() ? std::string(detail->as_string()) : "");
    };
    // A refusal of the caller (`authz.denied`, or the sign-in's own codes),
    // not of the tenant's settings (`mcp.disabled`).
    const auto is_refusal = [](const Tried& t) {
      const std::string code = problem_code(t.answer);
      return t.answer.status == 403 &&
             (code == "authz.denied" || (code.starts_with("auth.") && code != "auth.csrf"));
    };
    // A credential the server answers otherwise, beside which a 403 refuses
    // the credential.
    const auto other_than = [&](const Tried& refused) -> const Tried* {
      for (const auto& t : tried)
        if (t.answer.status != 401 && !(t.cookie_alone && problem_code(t.answer) == "auth.csrf") &&
            said(t.answer) != said(refused.answer))
          return &t;
      return nullptr;
    };
    std::vector<std::string> found;
    std::size_t kind = 0;
    for (const auto& t : tried) {
      bool for_kind = false;
      if (is_refusal(t)) {
        if (const Tried* other = other_than(t)) {
          const Answer again = fetch(ask(op, t.headers));
          const Answer beside = fetch(ask(op, other->headers));
          for_kind = said(again) == said(t.answer) && said(beside) == said(other->answer);
        }
      }
      const bool opened = t.answer.status != 401 && !for_kind &&
                          !(t.cookie_alone && problem_code(t.answer) == "auth.csrf");
      if (for_kind) ++kind;
      if (opened != t.named)
        found.push_back(op.id + (opened ? " takes " : " refuses ") + t.how +
                        (t.named ? ", which its document names"
                                 : ", which its document does not name") +
                        " (" + said(t.answer) + ")");
    }
    std::lock_guard guard(lock);
    ++checked;
    if (kind > 0) ++refused_for_kind;
    wrong.insert(wrong.end(), found.begin(), found.end());
  });
  std::ranges::sort(wrong);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(checked, 200u);
  // The consent pages refuse an API token.
  EXPECT_GE(refused_for_kind, 3u);
}

// Where an agent operation asks for a credential, each bearer credential
// its document names opens it under exactly the scheme words the document
// declares for it: under each of them, and under no other (Basic).
TEST_F(DocumentSecurity, TheAgentCredentialsOpenUnderTheWordsTheDocumentDeclares) {
  std::mutex lock;
  std::vector<std::string> wrong;
  std::set<std::string> words_seen;
  std::size_t checked = 0;
  for_each_operation([&](const Operation& op) {
    // An operation that reads its body first is not asked here.
    if (!op.agent() || fetch(ask(op, {})).status != 401) return;
    std::set<std::string> stems;
    for (const auto& requirement : op.security)
      if (requirement.size() == 1)  // not with the client certificate
        if (const auto named = word_and_stem(*requirement.begin())) stems.insert(named->second);
    std::vector<std::string> found;
    std::set<std::string> words;
    for (const auto& stem : stems) {
      for (const std::string word : {"Bearer", "Token", "ApiKey", "Basic"}) {
        // Callers of their own for each ask: a call may spend its credential.
        const AgentCallers callers = seed_agent_callers(op);
        const auto credential = callers.by_stem.find(stem);
        if (credential == callers.by_stem.end()) {
          found.push_back(op.id + " names " + stem + ", which no caller here holds");
          break;
        }
        const bool named = op.names({stem + word});
        if (named) words.insert(word);
        const bool taken =
            fetch(ask(op, {"Authorization: " + word + " " + credential->second},
                      callers.fleet_agent))
                .status != 401;
        if (taken != named)
          found.push_back(op.id + (taken ? " takes " : " refuses ") + stem + " under " + word +
                          (named ? ", which its document declares"
                                 : ", which its document does not declare"));
      }
    }
    std::lock_guard guard(lock);
    if (!stems.empty()) ++checked;
    words_seen.insert(words.begin(), words.end());
    wrong.insert(wrong.end(), found.begin(), found.end());
  });
  std::ranges::sort(wrong);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_GT(checked, 25u);
  EXPECT_EQ(words_seen, (std::set<std::string>{"ApiKey", "Bearer", "Token"}));
}

// The document declares the scheme words the header reader takes, and
// only those: each declared word reads, and words beside them do not.
TEST_F(DocumentSecurity, TheDeclaredWordsAreTheWordsTheReaderTakes) {
  std::set<std::string> declared;
  for (const auto& [name, scheme] : document_.at("components").at("securitySchemes").as_object())
    if (scheme.at("type") == "http") declared.emplace(scheme.at("scheme").as_string());
  EXPECT_EQ(declared, (std::set<std::string>{"ApiKey", "Token", "bearer"}));
  for (const std::string word : {"Bearer", "bearer", "TOKEN", "token", "ApiKey", "apikey", "Basic",
                                 "Digest", "Negotiate", "Key", "Api-Key", "Tokens", "Bearer:"}) {
    SCOPED_TRACE(word);
    http::Headers headers;
    headers.add("authorization", word + " tdk_x");
    const bool read = auth::read_bearer_token(headers).has_value();
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool named = std::ranges::any_of(declared, [&](const std::string& d) {
      std::string l = d;
      for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return l == lower;
    });
    EXPECT_EQ(read, named);
  }
}

}  // namespace
}  // namespace td::api::app
