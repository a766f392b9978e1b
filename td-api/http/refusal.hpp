#pragma once
// Why the listener refused a request (`Request::refused`), when it says:
// a request extension that the router's plain refusal writes as its text,
// which the management layers then give as the problem's detail. A
// refusal that names what it refused has a code of its own, which the
// problem takes instead of the one its status would give.

#include <string>

namespace td::api::http {

struct RefusalDetail {
  std::string text;
  std::string code;
};

}  // namespace td::api::http
