/*
 * Reads a directory connection's settings into a checked DirectoryConfig and writes one back as
 * JSON; the record reader runs first, then the checks below in order, and the first that fails
 * gives the message.
 */
#include "td-api/directory/config.hpp"

#include "td-core/duration.hpp"
#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::directory::DirectoryConfig)

namespace td::api::directory {

td::Result<DirectoryConfig, std::string> read_directory_config(
    const connections::SettingsInput& config) {
  auto read = connections::read_settings<DirectoryConfig>(config);
  if (!read) return std::unexpected(connections::settings_read_message(read.error().message));
  const std::string& url = read->url;
  if (!url.starts_with("ldaps://") && !url.starts_with("ldap://"))
    return std::unexpected(std::string("url is ldaps://… or ldap://…"));
  if (url.starts_with("ldap://") && !read->start_tls)
    return std::unexpected(
        std::string("ldap:// needs start_tls: credentials never travel in clear text"));
  if (read->user_filter.find("{username}") == std::string::npos)
    return std::unexpected(std::string("user_filter must contain {username}"));
  // Parsed just for the checks below; the record keeps the interval as text, so "90s" stays "90s"
  // when stored.
  auto interval = core::parse_duration(read->interval);
  if (!interval) return std::unexpected("interval: " + interval.error().message);
  if (interval->seconds < 60) return std::unexpected(std::string("interval is at least 1m"));
  // The reference url points into *read, so it must not be used after this move.
  return std::move(*read);
}

boost::json::value canonical_directory_config(const DirectoryConfig& config) {
  return core::to_json_value(config);
}

}  // namespace td::api::directory
