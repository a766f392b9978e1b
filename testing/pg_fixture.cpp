#include "testing/pg_fixture.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace td::testing {
namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// Whether a connection failed because no server is there at all.
bool server_is_gone(std::string_view message) {
  return message.find("No such file or directory") != std::string_view::npos ||
         message.find("Connection refused") != std::string_view::npos;
}

// Starts the cluster again when its server went away during the run
// (testing/pg-cluster revive prints the end of its log first), at most
// once a minute from this process; whether it answers again.
bool revive_cluster() {
  static std::mutex mutex;
  static std::optional<std::chrono::steady_clock::time_point> last;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < std::chrono::minutes(1)) return false;
  last = now;
  const std::string command =
      std::string("'") + TD_PG_CLUSTER_SCRIPT + "' revive '" + cluster_dir() + "' </dev/null 1>&2";
  return std::system(command.c_str()) == 0;
}

Conn connect(const std::string& info) {
  Conn c(PQconnectdb(info.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK && server_is_gone(PQerrorMessage(c.get())) &&
      revive_cluster())
    c.reset(PQconnectdb(info.c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to the test cluster (" + info +
                             "): " + PQerrorMessage(c.get()));
  }
  return c;
}

std::string quote_ident(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string exec(PGconn* c, std::string_view sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, std::string(sql).c_str()), &PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    return state ? state : "XX000";
  }
  return {};
}

// Databases this test process made, dropped when it exits so that a run of
// a thousand tests does not keep a thousand databases until the cluster
// stops. A forked child exits without touching its parent's databases.
class CreatedDatabases {
 public:
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    names_.push_back(std::move(name));
  }
  ~CreatedDatabases() {
    if (names_.empty() || ::getpid() != owner_) return;
    PGconn* c = PQconnectdb(conninfo("postgres", "td_admin").c_str());
    if (PQstatus(c) == CONNECTION_OK) {
      for (const auto& name : names_) {
        std::string sql = "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)";
        PQclear(PQexec(c, sql.c_str()));
      }
    }
    PQfinish(c);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  pid_t owner_ = ::getpid();
};

CreatedDatabases& created_databases() {
  static CreatedDatabases list;
  return list;
}

}  // namespace

std::string cluster_dir() {
  if (const char* d = std::getenv("TD_TEST_PG_DIR"); d && *d) return d;
  return TD_TEST_PG_DIR;
}

std::string conninfo(std::string_view database, std::string_view role) {
  return "host=" + cluster_dir() + "/sock port=5432 dbname=" + std::string(database) +
         " user=" + std::string(role) + " connect_timeout=10";
}

void admin_exec(std::string_view database, std::string_view sql) {
  auto c = connect(conninfo(database, "td_admin"));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), std::string(sql).c_str()),
                                                  &PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(PQresultErrorMessage(r.get()));
  }
}

TestDatabase fresh_database(std::string_view template_name) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                     std::to_string(rd() % 100000);
  Conn admin = connect(conninfo("postgres", "td_admin"));
  std::string sql = "CREATE DATABASE " + quote_ident(name) + " TEMPLATE " +
                    quote_ident(template_name) + " OWNER td_app";
  // CREATE DATABASE fails with 55006 while another session briefly holds the
  // template (parallel test processes clone the same one): retry a while.
  for (int attempt = 0;; ++attempt) {
    std::string state = exec(admin.get(), sql);
    if (state.empty()) break;
    if (state != "55006" || attempt > 200) {
      ADD_FAILURE() << "CREATE DATABASE failed with SQLSTATE " << state << ": "
                    << PQerrorMessage(admin.get());
      throw std::runtime_error("fresh_database failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  created_databases().add(name);
  return {name, conninfo(name, "td_app"), conninfo(name, "td_admin")};
}

}  // namespace td::testing
