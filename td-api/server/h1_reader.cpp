#include "td-api/server/h1_reader.hpp"

#include <vector>

namespace td::api::server {

namespace {

class H1FaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http request"; }
  std::string message(int value) const override {
    switch (static_cast<H1Fault>(value)) {
      case H1Fault::chunk_line_too_large:
        return "chunk line too large";
      case H1Fault::trailer_too_large:
        return "trailer section too large";
      case H1Fault::field_too_large:
        return "header field too large";
      case H1Fault::parser_failed:
        return "request does not read";
    }
    return "request does not read";
  }
};

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const boost::system::error_category& h1_fault_category() {
  static const H1FaultCategory category;
  return category;
}

std::optional<FramingRefusal> judge_head(const boost::beast::http::request_header<>& head) {
  namespace bhttp = boost::beast::http;
  std::vector<std::string_view> codings;
  std::size_t hosts = 0;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::transfer_encoding)
      codings.push_back(std::string_view(field.value()));
    else if (field.name() == bhttp::field::host)
      ++hosts;
  }
  return judge_request_framing(head.version(), codings, hosts);
}

bool starts_last_chunk(std::string_view unread) {
  // The CRLF that ends the previous chunk's data may still lead.
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < unread.size() && hex_digit(unread[digits])) {
    if (unread[digits] != '0') return false;
    ++digits;
  }
  if (digits == 0) return false;
  // The last chunk's own line (with any extensions) has ended.
  return unread.find("\r\n", digits) != std::string_view::npos;
}

}  // namespace td::api::server
