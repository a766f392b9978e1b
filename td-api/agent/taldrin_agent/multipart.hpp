#pragma once
// A multipart/form-data reader over a body held in memory, handing out one
// part at a time so that the caller can bound the parts' total before it
// looks at the next one. Each part is a view into the body.
//
// Refusals are texts for the caller's problem detail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/result.hpp"

namespace td::api::agent::taldrin_agent {

// Boundaries are 1 to 70 characters; a part's header block is at most this
// long, with at most this many header lines.
inline constexpr std::size_t MULTIPART_HEADER_BLOCK_LIMIT = 16 * 1024;
inline constexpr std::size_t MULTIPART_HEADER_LINE_LIMIT = 32;

// The boundary of a `multipart/form-data` content type (media type matched
// in any letter case, the parameter as a token or a quoted string); none
// for any other content type or a missing or malformed boundary.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct FormPart {
  std::string name;  // the Content-Disposition `name`, empty when it has none
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string_view bytes;
};

class FormDataReader {
 public:
  FormDataReader(std::string_view body, std::string boundary);

  // The next part; none after the closing delimiter.
  td::Result<std::optional<FormPart>, std::string> next();

 private:
  std::string_view body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace td::api::agent::taldrin_agent
