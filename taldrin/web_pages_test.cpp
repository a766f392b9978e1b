// The server's web pages in a real browser: Debian's headless Chromium,
// driven through chromedriver's WebDriver protocol, against the real
// `taldrin serve`. A person signs in on /login, makes an API token on the
// signed-in page, and `taldctl login` takes that token; refused sign-ins
// read as sentences; a member of two tenants moves to the other one; an MCP
// client's authorization request is approved on the consent page.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/pg/db.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-store/tenant.hpp"
#include "testing/api_app.hpp"
#include "testing/bundle_builder.hpp"
#include "testing/fake_http.hpp"
#include "testing/files.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldctl_program.hpp"
#include "testing/wasm_modules.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;
namespace fs = std::filesystem;

// The first executable of that name on PATH, or nothing.
std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// One browser, driven over WebDriver. Finding an element waits (the
// session's implicit wait) until the page shows it, so a selector that
// matches only a shown section waits for that section.
class Browser {
 public:
  static constexpr std::string_view ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

  // Starts chromedriver and a headless Chromium whose profile lives in
  // `dir`. Failures are reported to the running test; ok() says whether
  // the browser is there.
  explicit Browser(const fs::path& dir) {
    const auto chromium = on_path("chromium");
    const auto driver = on_path("chromedriver");
    if (!chromium || !driver) {
      ADD_FAILURE() << "chromium and chromedriver must be on PATH (scripts/setup installs them)";
      return;
    }
    const auto port = free_loopback_port();
    base_ = fmt::format("http://127.0.0.1:{}", port);
    driver_ = std::make_unique<ServerProcess>(
        driver->string(), std::vector<std::string>{fmt::format("--port={}", port)},
        std::vector<std::string>{"HOME=" + dir.string()});
    if (!driver_->wait_for("started successfully")) {
      ADD_FAILURE() << "chromedriver did not start: " << driver_->output();
      return;
    }
    json::array args = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                        "--no-first-run", "--window-size=1200,900",
                        json::string("--user-data-dir=" + (dir / "chromium").string())};
    // Chromium's own sandbox cannot start as root.
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    json::object options{{"binary", chromium->string()}, {"args", std::move(args)}};
    json::object capabilities{{"browserName", "chrome"},
                              {"goog:chromeOptions", std::move(options)},
                              {"goog:loggingPrefs", {{"browser", "ALL"}}}};
    auto session =
        call("POST", "/session", json::object{{"capabilities", {{"alwaysMatch", capabilities}}}});
    if (!session.is_object() || !session.as_object().contains("sessionId")) {
      ADD_FAILURE() << "no browser session: " << json::serialize(session);
      return;
    }
    session_ = std::string(session.at("sessionId").as_string());
    // Below the HTTP client's own 30 s limit on one command.
    call("POST", path("/timeouts"), json::object{{"implicit", 20000}, {"script", 20000}});
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() {
    if (!session_.empty()) call("DELETE", path(""));
    if (driver_) driver_->signal(SIGTERM);
  }

  bool ok() const { return !session_.empty(); }

  void go(const std::string& url) { call("POST", path("/url"), json::object{{"url", url}}); }

  std::string url() { return value_text(call("GET", path("/url"))); }

  // The element that `css` matches once the page shows it; "" when none
  // came within the implicit wait (the failure is reported).
  std::string find(std::string_view css) {
    auto found = call("POST", path("/element"),
                      json::object{{"using", "css selector"}, {"value", std::string(css)}});
    if (found.is_object() && found.as_object().contains(ELEMENT))
      return std::string(found.at(ELEMENT).as_string());
    ADD_FAILURE() << "no element " << css << " at " << url() << "; the page reads:\n"
                  << value_text(script("return document.body.innerText"));
    return "";
  }

  std::string text(std::string_view css) {
    const std::string element = find(css);
    if (element.empty()) return "";
    return value_text(call("GET", path("/element/" + element + "/text")));
  }

  void type(std::string_view css, std::string_view text) {
    const std::string element = find(css);
    if (element.empty()) return;
    call("POST", path("/element/" + element + "/clear"), json::object{});
    call("POST", path("/element/" + element + "/value"),
         json::object{{"text", std::string(text)}});
  }

  void click(std::string_view css) {
    const std::string element = find(css);
    if (!element.empty()) call("POST", path("/element/" + element + "/click"), json::object{});
  }

  void accept_dialog() { call("POST", path("/alert/accept"), json::object{}); }

  // A picture of the page with the element `css` in view, written as
  // NAME.png when the environment names a directory for them in
  // TD_WEB_SCREENSHOTS; for a person to look at, never compared.
  void keep_screenshot(std::string_view name, std::string_view css) {
    const char* dir = std::getenv("TD_WEB_SCREENSHOTS");
    if (dir == nullptr || *dir == '\0') return;
    call("POST", path("/execute/sync"),
         json::object{{"script", "arguments[0].scrollIntoView({block: 'center'})"},
                      {"args", json::array{json::object{{std::string(ELEMENT), find(css)}}}}});
    const json::value shot = call("GET", path("/screenshot"));
    if (!shot.is_string()) return;
    auto png = core::base64_decode(shot.as_string());
    ASSERT_TRUE(png) << png.error().message;
    spit(fs::path(dir) / (std::string(name) + ".png"),
         std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  }

  // The value of a script run in the page.
  json::value script(std::string_view body) {
    return call("POST", path("/execute/sync"),
                json::object{{"script", std::string(body)}, {"args", json::array{}}});
  }

  // The value a script run in the page passes to its callback (the last
  // argument).
  json::value async_script(std::string_view body) {
    return call("POST", path("/execute/async"),
                json::object{{"script", std::string(body)}, {"args", json::array{}}});
  }

  // Commands go to the frame `css` matches, or back to the page.
  void enter_frame(std::string_view css) {
    const std::string element = find(css);
    if (element.empty()) return;
    call("POST", path("/frame"),
         json::object{{"id", json::object{{std::string(ELEMENT), element}}}});
  }
  void leave_frames() { call("POST", path("/frame"), json::object{{"id", nullptr}}); }

  // What the pages told the console since the last call, one line each.
  std::string console() {
    auto entries = call("POST", path("/se/log"), json::object{{"type", "browser"}});
    std::string out;
    if (const auto* list = entries.if_array())
      for (const auto& entry : *list) out += value_text(entry.at("message")) + "\n";
    return out;
  }

 private:
  std::string path(std::string_view tail) const { return "/session/" + session_ + std::string(tail); }

  static std::string value_text(const json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
  }

  // One WebDriver command; its `value`.
  json::value call(std::string_view method, const std::string& command,
                   std::optional<json::value> body = std::nullopt) {
    auto reply = http_fetch(
        base_ + command,
        {.method = std::string(method),
         .headers = {"Content-Type: application/json"},
         .body = body ? std::optional<std::string>(json::serialize(*body)) : std::nullopt});
    boost::system::error_code ec;
    auto answer = json::parse(reply.body, ec);
    if (ec || !answer.is_object() || !answer.as_object().contains("value")) {
      ADD_FAILURE() << method << " " << command << " answered " << reply.status << ": "
                    << reply.body;
      return nullptr;
    }
    return answer.at("value");
  }

  std::string base_;
  std::unique_ptr<ServerProcess> driver_;
  std::string session_;
};

class WebPages : public ClientProgramTest {
 protected:
  // More of the server's configuration, after its [server] table.
  virtual std::string extra_config() { return {}; }

  // `taldrin serve` on a fresh database, its administrator made by `init`.
  void SetUp() override {
    ClientProgramTest::SetUp();
    db_ = std::make_unique<TestDatabase>(migrated_database());
    const auto port = free_loopback_port();
    server_url_ = fmt::format("http://127.0.0.1:{}", port);
    ASSERT_NO_FATAL_FAILURE(serve(*db_, port, 0, extra_config()));
    browser_ = std::make_unique<Browser>(dir_);
    ASSERT_TRUE(browser_->ok());
  }
  void TearDown() override {
    // The pages keep to their content policy: the browser refused nothing.
    if (browser_ && browser_->ok()) {
      const std::string console = browser_->console();
      EXPECT_EQ(console.find("Content Security Policy"), std::string::npos) << console;
    }
    browser_.reset();
    ClientProgramTest::TearDown();
  }

  std::string page(std::string_view path) const { return server_url_ + std::string(path); }

  void sign_in(std::string_view name, std::string_view password) {
    browser_->go(page("/login"));
    browser_->type("#login:not([hidden]) #username", name);
    browser_->type("#password", password);
    browser_->click("#sign-in");
  }

  std::unique_ptr<Browser> browser_;
};

TEST_F(WebPages, AdministratorSignsInMakesATokenThatTaldctlSignsInWith) {
  Browser& b = *browser_;
  // The start page sends a stranger to sign in.
  b.go(page("/"));
  b.find("#login:not([hidden]) #password-form:not([hidden])");
  EXPECT_EQ(b.url(), page("/login"));

  sign_in(ADMIN_NAME, ADMIN_PASSWORD);
  b.find("#home:not([hidden]) #tokens:not([hidden])");
  EXPECT_EQ(b.url(), page("/"));
  EXPECT_EQ(b.text("#who-account"), std::string(ADMIN_NAME) + " (local account)");
  EXPECT_EQ(b.text("#who-scope"), "tenant acme (acme); you are a platform administrator");
  EXPECT_EQ(b.text("#who-roles"), "admin");
  b.find("#no-tokens:not([hidden])");

  b.type("#token-name", "laptop");
  b.click("#create-token");
  const std::string token = b.text("#new-token:not([hidden]) #new-token-text");
  EXPECT_TRUE(token.starts_with("tdk_") && token.size() == 56) << token;
  EXPECT_EQ(b.text("#new-token-login"), "taldctl login --server " + server_url_);
  const std::string row = b.text("#token-rows tr");
  EXPECT_NE(row.find("laptop"), std::string::npos) << row;
  EXPECT_NE(row.find(token.substr(0, 8) + "…"), std::string::npos) << row;
  EXPECT_NE(row.find("active"), std::string::npos) << row;

  // What the page says to do, done.
  auto login = taldctl({"login", "--server", server_url_}, token + "\n");
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(login.out, fmt::format("logged in to {} as Administrator in tenant acme; context "
                                   "127.0.0.1\n",
                                   server_url_));
  auto listed = taldctl({"changeset", "list"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(listed.out.starts_with("CHANGE SET")) << listed.out;

  // Once the page has forgotten it, the token is not shown again.
  b.click("#hide-token");
  EXPECT_EQ(b.script("return document.getElementById('new-token-text').textContent"), "");

  // Revoked on the page, the token no longer works.
  b.click("#token-rows tr button.revoke");
  b.accept_dialog();
  const std::string revoked = b.text("#token-rows tr:not(:has(button.revoke))");
  EXPECT_NE(revoked.find("revoked"), std::string::npos) << revoked;
  auto refused = taldctl({"changeset", "list"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.err;

  // Signing out ends the session: the start page asks to sign in again.
  b.click("#home .sign-out");
  b.find("#login:not([hidden]) #password-form:not([hidden])");
  b.go(page("/"));
  b.find("#login:not([hidden]) #password-form:not([hidden])");
  EXPECT_EQ(b.url(), page("/login"));
}

// Another site's page cannot show these pages in a frame (clickjacking):
// the browser refuses each one, where the same page loads on its own.
TEST_F(WebPages, NoPageIsShownInAnotherSitesFrame) {
  Browser& b = *browser_;
  // Another origin: a page that frames the one its query names.
  FakeHttpServer other_site;
  other_site.set_handler([&](const SeenRequest& request) {
    const std::string framed = page(request.target.substr(request.target.find('?') + 1));
    return Answer{200,
                  R"(<iframe id="framed" onload="this.dataset.loaded = 1" src=")" + framed +
                      R"("></iframe>)",
                  {{"Content-Type", "text/html"}}};
  });
  for (std::string_view path : {"/login", "/verify-email", "/", "/connect?request=x"}) {
    SCOPED_TRACE(path);
    b.go(page(path));
    b.find("main section:not([hidden])");
    b.go(other_site.url("/frame?" + std::string(path)));
    EXPECT_EQ(b.async_script("const done = arguments[arguments.length - 1];"
                             "const frame = document.getElementById('framed');"
                             "const look = () => frame.dataset.loaded ? done(true)"
                             "                                        : setTimeout(look, 20);"
                             "look();"),
              true);
    b.enter_frame("#framed");
    EXPECT_EQ(b.script("return document.querySelector('main') === null"), true);
    b.leave_frames();
  }
  // What the browser said of it: the pages' own policy refused the frames.
  const std::string console = b.console();
  EXPECT_NE(console.find("violates the following Content Security Policy directive: "
                         "\"frame-ancestors 'none'\""),
            std::string::npos)
      << console;
  // The browser goes before the other site, which it may still hold a
  // connection to.
  browser_.reset();
}

TEST_F(WebPages, RefusedSignInsReadAsSentences) {
  Browser& b = *browser_;
  sign_in(ADMIN_NAME, "not the password");
  EXPECT_EQ(b.text("#login-refusal:not([hidden])"),
            "The user name or password is wrong, or this account may not sign in here.");
  EXPECT_EQ(b.script("return document.getElementById('password').value"), "");
  EXPECT_EQ(b.url(), page("/login"));

  // Where a refused single sign-on lands, and a code the page does not
  // know, shown as text and never as markup.
  struct Case {
    std::string query;
    std::string sentence;
  };
  const Case cases[] = {
      {"oidc_expired",
       "The sign-in took too long, was already used, or was started in another browser. Please "
       "sign in again."},
      {"oidc_refused", "Your identity provider refused the sign-in."},
      {"oidc_failed",
       "Single sign-on failed: the answer of the identity provider could not be checked, or "
       "single sign-on is not set up on this server."},
      {"account_disabled",
       "Your account or your membership is disabled, or you are not a member of this "
       "installation. Ask an administrator."},
      {"%3Cb%3Enew%3C%2Fb%3E", "Signing in failed (<b>new</b>)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    b.go(page("/login?error=" + c.query));
    EXPECT_EQ(b.text("#login-refusal:not([hidden])"), c.sentence);
    EXPECT_EQ(b.script("return document.querySelector('#login-refusal *') === null"), true);
  }

  // This server offers local accounts only.
  b.find("#password-form:not([hidden])");
  EXPECT_EQ(b.script("return document.getElementById('oidc-sign-in').hidden && "
                     "document.getElementById('account-kind').hidden"),
            true);

  b.go(page("/verify-email"));
  EXPECT_EQ(b.text("#verify-email:not([hidden]) h1"), "Verify your e-mail address");
}

TEST_F(WebPages, AMemberOfTwoTenantsMovesToTheOther) {
  // A second tenant with the administrator as its member.
  auto pool = pool_on(*db_);
  std::string beta;
  auto made = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    auto tenant = store::create_tenant(tx, {.slug = "beta", .display_name = "beta"});
    if (!tenant) return store::StoreResult<void>(std::unexpected(tenant.error()));
    beta = tenant->id.to_string();
    auto done = tx.execute(
        "INSERT INTO tenant_member (tenant_id, user_id, source) "
        "SELECT $1, id, 'local' FROM app_user WHERE subject = $2",
        tenant->id, std::string(ADMIN_NAME));
    if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    return store::StoreResult<void>{};
  });
  ASSERT_TRUE(made.has_value()) << made.error().message;

  Browser& b = *browser_;
  sign_in(ADMIN_NAME, ADMIN_PASSWORD);
  b.click("#home:not([hidden]) #switch-tenant:not([hidden]) a");
  b.find("#choose:not([hidden])");
  EXPECT_EQ(b.url(), page("/choose"));
  EXPECT_EQ(b.text("#tenant-list"), "acme (acme) — current\nbeta (beta)");

  // The choice is a state-changing request: it goes with the CSRF token.
  b.click("#tenant-list button[data-tenant='" + beta + "']");
  EXPECT_EQ(b.text("#home:not([hidden]) #who-scope"),
            "tenant beta (beta); you are a platform administrator");
  EXPECT_EQ(b.text("#who-roles"), "none");
  b.find("#tokens:not([hidden]) #no-tokens:not([hidden])");
}


// The break-glass administrator of a self-hosted installation imports a
// catalog bundle while the server runs, the way the guide gives: a platform
// token made on the signed-in page, `taldctl login` with it, `taldctl
// platform catalog import`. The bundle is larger than any other request
// body may be.
class CatalogByPlatformToken : public WebPages {
 protected:
  std::string extra_config() override {
    spit(dir_ / "bundle.pem", key_.public_pem());
    return fmt::format(
        "[catalog]\nofficial_key = false\ntrusted_keys = [\"{}\"]\n[blobs]\ndir = \"{}\"\n",
        (dir_ / "bundle.pem").string(), (dir_ / "blobs").string());
  }
  TestSigningKey key_;
};

TEST_F(CatalogByPlatformToken, ThePlatformTokenOfThePageImportsALargeBundle) {
  Browser& b = *browser_;
  sign_in(ADMIN_NAME, ADMIN_PASSWORD);
  // The administrator works in the tenant with a tenant token already.
  b.find("#home:not([hidden]) #tokens:not([hidden]) #no-tokens:not([hidden])");
  b.type("#token-name", "laptop");
  b.click("#create-token");
  const std::string tenant_token = b.text("#new-token:not([hidden]) #new-token-text");
  b.click("#hide-token");
  auto tenant_login = taldctl({"login", "--server", server_url_}, tenant_token + "\n");
  ASSERT_EQ(tenant_login.status, 0) << tenant_login.err;
  const std::string tenant_config = slurp(dir_ / "cli" / "config.toml");

  b.find("#home:not([hidden]) #platform-tokens:not([hidden]) #no-platform-tokens:not([hidden])");
  b.type("#platform-token-name", "catalog import");
  b.click("#create-platform-token");
  const std::string token = b.text("#new-platform-token:not([hidden]) #new-platform-token-text");
  ASSERT_TRUE(token.starts_with("tdk_") && token.size() == 56) << token;
  // The whole line, its own context's name included.
  const std::string line = b.text("#new-platform-token-login");
  EXPECT_EQ(line, "taldctl login --server " + server_url_ + " --name platform");
  EXPECT_NE(b.text("#platform-token-rows tr").find("catalog import"), std::string::npos);
  b.keep_screenshot("platform-token", "#new-platform-token");
  // A tenant's own list does not hold it.
  EXPECT_EQ(b.script("return document.querySelectorAll('#token-rows tr').length"), 1);

  // Without its name the platform token would take the tenant's context:
  // refused, the file unchanged.
  auto unnamed = taldctl({"login", "--server", server_url_}, token + "\n");
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.err.find("error: this is a platform token, and the context 127.0.0.1 holds "
                             "another API token; to keep that context, log in with a name of its "
                             "own: taldctl login --server " +
                             server_url_ + " --name platform"),
            std::string::npos)
      << unnamed.err;
  EXPECT_EQ(slurp(dir_ / "cli" / "config.toml"), tenant_config);

  // The line as the page shows it.
  std::vector<std::string> words;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t blank = std::min(line.find(' ', at), line.size());
    words.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  ASSERT_EQ(words.front(), "taldctl");
  words.erase(words.begin());
  auto login = taldctl(words, token + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out,
            fmt::format("logged in to {} as Administrator on the platform; context platform\n",
                        server_url_));
  // Tenant work with it says what the token is and how to switch; the
  // tenant's context still does it.
  auto tenant_work = taldctl({"changeset", "list"});
  EXPECT_EQ(tenant_work.status, 1);
  EXPECT_NE(tenant_work.err.find("(auth.no_tenant)\nthis context's API token is a platform token, "
                                 "for taldctl platform commands only; for tenant work switch to a "
                                 "tenant's context"),
            std::string::npos)
      << tenant_work.err;
  auto in_tenant = taldctl({"--context", "127.0.0.1", "changeset", "list"});
  EXPECT_EQ(in_tenant.status, 0) << in_tenant.err;
  // The page says that the new context is the current one, and its way
  // back to the tenant's context works; `context use platform` returns.
  const std::string told = b.text("#new-platform-token");
  EXPECT_NE(told.find("the new context becomes the current one, though, and refuses tenant "
                      "commands"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("stays as it is"), std::string::npos) << told;
  const std::string back = b.text("#tenant-context-use");
  ASSERT_EQ(back, "taldctl context use 127.0.0.1");
  auto switched = taldctl({"context", "use", back.substr(back.rfind(' ') + 1)});
  ASSERT_EQ(switched.status, 0) << switched.err;
  auto tenant_again = taldctl({"changeset", "list"});
  EXPECT_EQ(tenant_again.status, 0) << tenant_again.err;
  ASSERT_EQ(taldctl({"context", "use", "platform"}).status, 0);

  // 70 MiB that do not compress: over the 64 MiB every other body keeps to.
  std::string big(std::size_t{70} << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(big.data() + i, &word, 8);
  }
  const std::string module = wrapping_module("{}", "");
  const std::string manifest = fmt::format(
      R"({{"format":1,"kind":"vector","version":"0.40.0","catalog_revision":1,"builder":"test",)"
      R"("files":{},"plugins":[],)"
      R"("wasm_modules":[{{"name":"vrl","path":"wasm/vrl.wasm","abi":1,"parsers":[]}}],)"
      R"("validators":[]}})",
      manifest_files_json({{"wasm/vrl.wasm", module}, {"docs/big.bin", big}}));
  const std::string bundle =
      build_bundle(manifest, key_.signature_file(manifest),
                   {{"wasm/vrl.wasm", module}, {"docs/big.bin", std::move(big)}});
  ASSERT_GT(bundle.size(), std::size_t{65} << 20);
  spit(dir_ / "vector.tar.zst", bundle);
  auto imported = taldctl({"platform", "catalog", "import", "vector.tar.zst"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported " + (dir_ / "vector.tar.zst").string() + "\n");
  // Stored under its digest and imported; the upload is gone again.
  const SignedIn member = sign_in_admin(server_url_);
  auto bundles = http_fetch(server_url_ + "/api/v1/catalog/bundles", {.headers = {member.cookie}});
  EXPECT_NE(bundles.body.find("\"0.40.0\""), std::string::npos) << bundles.body;
  EXPECT_FALSE(fs::exists(dir_ / "blobs" / "catalog" / core::sha256_hex(bundle) / "bundle"));
  EXPECT_TRUE(fs::exists(dir_ / "blobs" / "catalog" / core::sha256_hex(bundle) / "wasm" / "vrl"));

  // Revoked on the page, the token opens nothing more, and the client says
  // how to go on.
  b.click("#platform-token-rows tr button.revoke");
  b.accept_dialog();
  EXPECT_NE(b.text("#platform-token-rows tr:not(:has(button.revoke))").find("revoked"),
            std::string::npos);
  auto refused = taldctl({"platform", "tenant", "list"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("error: 401 "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("\nlog in again: make an API token on " + server_url_ + "/"),
            std::string::npos)
      << refused.err;
}

// The browser's part of an MCP client's authorization: a stranger who
// follows the client to the consent page signs in there, narrows the
// roles to viewer, approves, and lands on the client's redirect URI with
// the code and the state; the code then buys tokens that act as viewer.
TEST_F(WebPages, ConsentPageSignsInNarrowsTheRolesAndSendsTheBrowserBack) {
  auto pool = pool_on(*db_);
  const auto tenant = core::Uuid::parse(platform_value(pool, "SELECT id::text FROM tenant WHERE slug = 'acme'"));
  ASSERT_TRUE(tenant);
  write_spec_files(pool, *tenant,
                   {{"settings/assistant.toml",
                     "apiVersion = \"v1\"\nkind = \"Settings\"\n\n[metadata]\nname = "
                     "\"assistant\"\nowner = \"admins\"\n\n[spec]\nmcp = true\n"}});
  // The administrator holds viewer besides admin.
  const auto admin = sign_in_admin(server_url_);
  ASSERT_TRUE(admin.ok);
  const std::string admin_id =
      platform_value(pool, "SELECT id::text FROM app_user WHERE subject = 'root'");
  // Nobody may bind a role to themselves through the API: written here.
  auto bound = store::transact(pool, store::TxScope::tenant(*tenant), [&](store::Tx& tx) {
    auto done = tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "VALUES ($1, $2, $3::text::uuid, 'viewer', 'tenant')",
        core::Uuid::v7(), *tenant, admin_id);
    if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    return store::StoreResult<void>{};
  });
  ASSERT_TRUE(bound.has_value()) << bound.error().message;

  // The client registers and sends the browser to the authorization endpoint.
  const std::string callback = page("/callback");
  auto registered = http_fetch(server_url_ + "/oauth/register",
                               {.method = "POST",
                                .headers = {"Content-Type: application/json"},
                                .body = R"({"redirect_uris":[")" + callback +
                                        R"("],"client_name":"Desk <b>app</b>","token_endpoint_auth_method":"none"})"});
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string client_id(json::parse(registered.body).at("client_id").as_string());
  const std::string verifier(50, 'q');
  const auto digest = core::sha256(verifier);
  const std::string challenge = core::base64url_encode(std::span<const std::uint8_t>(digest));

  Browser& b = *browser_;
  b.go(page("/oauth/authorize?response_type=code&client_id=" + client_id + "&code_challenge=" +
            challenge + "&code_challenge_method=S256&state=xyz"));
  b.find("#connect:not([hidden]) #connect-sign-in:not([hidden])");
  EXPECT_TRUE(b.url().starts_with(page("/connect?request="))) << b.url();
  b.type("#connect-username", ADMIN_NAME);
  b.type("#connect-password", ADMIN_PASSWORD);
  b.click("#connect-sign-in-button");

  EXPECT_EQ(b.text("#connect-request:not([hidden]) #connect-client"), "Desk <b>app</b>");
  EXPECT_EQ(b.script("return document.querySelector('#connect-client *') === null"), true);
  EXPECT_EQ(b.text("#connect-redirect-host"), "127.0.0.1");
  EXPECT_EQ(b.text("#connect-tenant"), "acme (acme)");
  EXPECT_EQ(b.script("return document.getElementById('connect-disabled').hidden"), true);
  EXPECT_EQ(b.text("#connect-role-choices"), "viewer\nadmin");
  b.click("#connect-role-choices input[value='admin']");
  b.click("#connect-approve");

  // The browser is back at the client with the code and the state.
  b.find("#not-found:not([hidden])");
  const std::string landed = b.url();
  ASSERT_TRUE(landed.starts_with(callback + "?code=tdq_")) << landed;
  EXPECT_NE(landed.find("&state=xyz"), std::string::npos) << landed;
  const auto code_at = landed.find("code=") + 5;
  const std::string code = landed.substr(code_at, landed.find('&', code_at) - code_at);

  auto tokens = http_fetch(server_url_ + "/oauth/token",
                           {.method = "POST",
                            .headers = {"Content-Type: application/x-www-form-urlencoded"},
                            .body = "grant_type=authorization_code&client_id=" + client_id +
                                    "&code=" + code + "&code_verifier=" + verifier});
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const std::string access(json::parse(tokens.body).at("access_token").as_string());
  auto init = http_fetch(server_url_ + "/mcp",
                         {.method = "POST",
                          .headers = {"Authorization: Bearer " + access,
                                      "Content-Type: application/json"},
                          .body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
  EXPECT_EQ(init.status, 200) << init.body;
  auto grants = http_fetch(server_url_ + "/api/v1/mcp/grants", {.headers = {admin.cookie}});
  ASSERT_EQ(grants.status, 200) << grants.body;
  EXPECT_EQ(json::serialize(json::parse(grants.body).at("items").at(0).at("roles")),
            R"(["viewer"])");

  // A request that is gone reads as a sentence.
  b.go(page("/connect?request=" + core::Uuid::v7().to_string()));
  EXPECT_EQ(b.text("#connect-refusal:not([hidden])"),
            "This authorization request is unknown, has expired or was already decided. Start "
            "again from the client.");
}

}  // namespace
}  // namespace td::taldrin
