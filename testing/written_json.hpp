#pragma once
// JSON texts as a writer gives them: members out of jsonb's order (shorter
// keys first, then by bytes) at the top and nested, a fraction among the
// numbers. A value stored as written comes back as exactly its text.

#include <array>
#include <string_view>

namespace td::testing {

inline constexpr std::array<std::string_view, 2> kWrittenJsonTexts = {
    R"({"zeta":1,"alpha":2.5})",
    R"({"zeta":1,"alpha":2.5,"mu":{"yy":[true,null,-0.125],"x":"s"}})",
};

}  // namespace td::testing
