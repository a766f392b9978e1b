#pragma once
// The lines of an answer's description that give the causes of its problem
// codes ("`code`: cause."), as the frame joins its own to an operation's:
// a description names each code once.

#include <string>
#include <string_view>
#include <vector>

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

// The problem codes an answer's description gives causes for, in order,
// each time it does: the backquoted codes that a colon follows, alone or
// in a list ("`invalid_json`, `invalid_body`: the body …"). A code is
// lower case, its parts joined by dots.
std::vector<std::string> labelled_codes(std::string_view description);

// Adds a line of causes ("`code`: cause.") to an answer's description:
// when a line of the description starts with the same codes, the causes
// join that line ("`code`: its own cause; or cause."); otherwise the line
// is appended.
void join_answer_line(std::string& description, std::string_view line);

// Content that its media type says all of: written without a schema, not
// even one that admits any value.
Content content_without_schema();

}  // namespace td::api::openapi
