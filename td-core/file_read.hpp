#pragma once
// Reading a whole file into memory: the one reader every component uses
// for configured files, keys and inputs named on a command line.

#include <filesystem>
#include <string>
#include <system_error>

#include "td-core/http_client.hpp"
#include "td-core/result.hpp"

namespace td::core {

// The file's bytes. A path that does not open, a directory, and a read
// that fails part way are errors: the operating system's error (its
// message() is the system's text, "No such file or directory", "Is a
// directory"). Files whose size the system does not know (pipes, /proc)
// are read to their end.
td::Result<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The same reader for a file that holds a secret (a private key, a token):
// the bytes live only in memory that is zeroed when released, the reader's
// own buffer included, and the errors are read_whole_file's.
td::Result<WipedText, std::error_code> read_whole_secret_file(const std::filesystem::path& path);

}  // namespace td::core
