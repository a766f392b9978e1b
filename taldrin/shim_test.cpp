#include "taldrin/shim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A system whose user database, environment and library folders the test
// sets; directories and files are real, under a private temporary folder.
class Shim : public testing::Test {
 public:
  void SetUp() override {
    tmp_ =
        fs::temp_directory_path() / ("taldrin-shim-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    env_ = {{"TMPDIR", tmp_.string()}};
    known_users_.clear();
    libraries_ = {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"};
  }
  void TearDown() override { fs::remove_all(tmp_); }

  ShimSystem system() {
    return ShimSystem{
        .effective_uid = [this] { return uid_; },
        .effective_gid = [this] { return gid_; },
        .user_has_entry = [this](std::uint32_t uid) { return known_users_.contains(uid); },
        .env = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env_.find(std::string(name));
          if (it == env_.end()) return std::nullopt;
          return it->second;
        },
        .path_exists =
            [this](std::string_view path) { return libraries_.contains(std::string(path)); },
        .set_env = [this](const std::string& name,
                          const std::string& value) { env_[name] = value; },
        .random64 = [this] { return random_; },
    };
  }

  std::vector<fs::path> created_dirs() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) out.push_back(entry.path());
    return out;
  }

  fs::path tmp_;
  std::uint32_t uid_ = 1000680000;
  std::uint32_t gid_ = 0;
  std::set<std::uint32_t> known_users_;
  std::map<std::string, std::string> env_;
  std::set<std::string> libraries_;
  std::uint64_t random_ = 0x00ab'cdef'0123'4567;
};

TEST_F(Shim, UnknownUserGetsPasswdAndGroupFilesAndThePreload) {
  prepare_user_database_shim(system());
  auto dir = tmp_ / "taldrin-nss-00abcdef01234567";
  ASSERT_EQ(created_dirs(), std::vector<fs::path>{dir});
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read(dir / "passwd"),
            "taldrin:x:1000680000:0:Taldrin:/var/lib/taldrin:/usr/sbin/nologin\n");
  EXPECT_EQ(read(dir / "group"), "taldrin:x:0:\n");
  EXPECT_EQ(env_["NSS_WRAPPER_PASSWD"], (dir / "passwd").string());
  EXPECT_EQ(env_["NSS_WRAPPER_GROUP"], (dir / "group").string());
  EXPECT_EQ(env_["LD_PRELOAD"], "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so");
  EXPECT_FALSE(env_.contains("HOME"));  // read, never set
}

TEST_F(Shim, HomeComesFromTheEnvironmentWhenItIsValidText) {
  struct Case {
    std::optional<std::string> home;
    std::string field;
  };
  for (const auto& c : std::vector<Case>{{"/home/app", "/home/app"},
                                         {"", ""},
                                         {"/home/\xc3\xa9t\xc3\xa9", "/home/\xc3\xa9t\xc3\xa9"},
                                         {"/home/\xff", "/var/lib/taldrin"},
                                         {std::nullopt, "/var/lib/taldrin"}}) {
    EXPECT_EQ(shim_home(c.home), c.field);
  }
  env_["HOME"] = "/srv/home";
  uid_ = 4242;
  gid_ = 17;
  prepare_user_database_shim(system());
  auto dirs = created_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(read(dirs[0] / "passwd"), "taldrin:x:4242:17:Taldrin:/srv/home:/usr/sbin/nologin\n");
  EXPECT_EQ(read(dirs[0] / "group"), "taldrin:x:17:\n");
  EXPECT_EQ(env_["HOME"], "/srv/home");
}

TEST_F(Shim, ReasonsNotToActLeaveEverythingAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Shim&)> arrange;
  };
  const std::vector<Case> cases = {
      {"user has an entry", [](Shim& s) { s.known_users_.insert(s.uid_); }},
      {"empty LD_PRELOAD", [](Shim& s) { s.env_["LD_PRELOAD"] = ""; }},
      {"other LD_PRELOAD", [](Shim& s) { s.env_["LD_PRELOAD"] = "/lib/other.so"; }},
      {"no wrapper library", [](Shim& s) { s.libraries_.clear(); }},
      {"TMPDIR missing", [](Shim& s) { s.env_["TMPDIR"] = (s.tmp_ / "absent").string(); }},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    auto before = env_;
    prepare_user_database_shim(system());
    EXPECT_EQ(env_, before) << c.what;
    EXPECT_TRUE(created_dirs().empty()) << c.what;
  }
}

TEST_F(Shim, FirstLibraryInSearchOrderWins) {
  libraries_ = {"/usr/lib/libnss_wrapper.so", "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                "/usr/lib64/libnss_wrapper.so"};
  prepare_user_database_shim(system());
  EXPECT_EQ(env_["LD_PRELOAD"], "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so");
  SetUp();
  libraries_ = {"/usr/lib/libnss_wrapper.so", "/usr/lib64/libnss_wrapper.so"};
  prepare_user_database_shim(system());
  EXPECT_EQ(env_["LD_PRELOAD"], "/usr/lib64/libnss_wrapper.so");
}

TEST_F(Shim, TemporaryDirectoryThatCannotHoldTheFolderSetsNothing) {
  // A plain file where the temporary directory should be.
  std::ofstream(tmp_ / "file") << "x";
  env_["TMPDIR"] = (tmp_ / "file").string();
  auto before = env_;
  prepare_user_database_shim(system());
  EXPECT_EQ(env_, before);
}

TEST_F(Shim, DirectoryNameKeepsSixteenHexDigits) {
  EXPECT_EQ(shim_dir_name(0), "taldrin-nss-0000000000000000");
  EXPECT_EQ(shim_dir_name(0x1f), "taldrin-nss-000000000000001f");
  EXPECT_EQ(shim_dir_name(~std::uint64_t{0}), "taldrin-nss-ffffffffffffffff");
  // The real generator: two starts get two directories.
  auto real = real_shim_system();
  EXPECT_NE(real.random64(), real.random64());
}

TEST(ShimReal, KnownUserIsLeftAlone) {
  // The test runs as a user with an entry: the real shim changes nothing.
  auto before = std::getenv("NSS_WRAPPER_PASSWD");
  ASSERT_TRUE(real_shim_system().user_has_entry(::geteuid()));
  prepare_user_database_shim();
  EXPECT_EQ(std::getenv("NSS_WRAPPER_PASSWD"), before);
}

}  // namespace
}  // namespace td::taldrin
