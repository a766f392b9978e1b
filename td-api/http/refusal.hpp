#pragma once
// Why the listener refused a request (`Request::refused`), when it says:
// a request extension that the router's plain refusal writes as its text,
// which the management layers then give as the problem's detail.

#include <string>

namespace td::api::http {

struct RefusalDetail {
  std::string text;
};

}  // namespace td::api::http
