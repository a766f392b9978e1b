#pragma once
// The sandbox of outside validators: one validator program runs on one
// configuration file in a fresh working directory, with an empty
// environment (HOME and the request's variables only), without network
// where the host allows a new user and network namespace (`unshare -rn`),
// in a process group of its own that is killed after the time limit (and
// whatever of it is left once the program has ended). The limit covers
// the program's end as well as its output: one that closes its outputs
// and goes on running still times out. Validator programs come from the blob
// store into a local cache, and run only while their bytes match the
// digest that the bundle's manifest gives them.
//
// Everything here blocks: run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "td-api/blob/store.hpp"

namespace td::controllers::sandbox {

inline constexpr std::chrono::seconds VALIDATOR_TIME_LIMIT{60};
inline constexpr std::string_view UNSHARE_REFUSED_WARNING =
    "unshare -rn is not permitted: the L3 validator runs without a network namespace";
inline constexpr std::string_view VALIDATOR_OS = "linux";
inline constexpr std::string_view VALIDATOR_ARCH = "amd64";

struct SandboxRequest {
  std::filesystem::path program;
  std::string file_name;  // inside the working directory, e.g. "config.alloy"
  std::string contents;
  std::vector<std::string> arguments;  // the file's path follows them
  std::vector<std::pair<std::string, std::string>> environment;  // besides HOME
  std::chrono::milliseconds time_limit = VALIDATOR_TIME_LIMIT;
};

namespace outcome {
struct Completed {
  std::string out;
  std::string err;
  // The exit code; none when a signal ended the process.
  std::optional<int> exit_code;
  bool success() const { return exit_code == 0; }
};
struct SpawnFailed {
  std::string error;
};
struct TimedOut {};
struct Unavailable {};
}  // namespace outcome

using SandboxOutcome =
    std::variant<outcome::Completed, outcome::SpawnFailed, outcome::TimedOut, outcome::Unavailable>;

SandboxOutcome run_validator_sandbox(const SandboxRequest& request);

// Whether validators run in a namespace of their own: probed once per
// process ("unshare -rn true"), the warning logged once when refused.
bool unshare_usable();

// The first existing file of that name in the directories of PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

struct ValidatorSource {
  api::blob::BlobStore* blobs = nullptr;  // null: no validator is available
  std::filesystem::path cache_root;
};

// "catalog/{bundle hash}/validator/linux-amd64".
std::string validator_blob_key(std::string_view bundle_hash);
// {cache root}/validators/{bundle hash}/{name}-linux-amd64.
std::filesystem::path validator_cache_path(const std::filesystem::path& cache_root,
                                           std::string_view bundle_hash, std::string_view name);

// The cached validator of the bundle, fetched from the blob store when
// missing; its bytes are checked against `sha256` (64 lower-case hex
// digits) before the cache file is written and on every later call, so a
// call just before a run checks what runs. None when no blob store is
// configured, the blob is missing or unreadable, the cache cannot be
// written, or the bytes do not match (logged).
std::optional<std::filesystem::path> ensure_validator_binary(const ValidatorSource& source,
                                                             std::string_view bundle_hash,
                                                             std::string_view name,
                                                             std::string_view sha256);

}  // namespace td::controllers::sandbox
