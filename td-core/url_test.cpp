#include "td-core/url.hpp"

#include <gtest/gtest.h>

namespace td::core {
namespace {

// A host that begins like an IPv4 address but goes on is a name, whole,
// with its port and path where they were written.
TEST(ParseUri, AHostThatOnlyBeginsLikeAnAddressIsReadWhole) {
  struct Case {
    std::string_view text;
    std::string_view host;
    bool name;  // a name, not an address
    std::string_view port;
    std::string_view path;
    std::string_view query;
  };
  const Case cases[] = {
      {"https://10.0.0.1.nip.io/x", "10.0.0.1.nip.io", true, "", "/x", ""},
      {"https://10.0.0.1.nip.io", "10.0.0.1.nip.io", true, "", "", ""},
      {"http://127.0.0.1.example.com:8080/a?q=1", "127.0.0.1.example.com", true, "8080", "/a",
       "q=1"},
      {"https://u:p@10.0.0.1x/", "10.0.0.1x", true, "", "/", ""},
      {"https://10.0.0.1.a//b", "10.0.0.1.a", true, "", "//b", ""},
      {"https://10.0.0.1.a?x", "10.0.0.1.a", true, "", "", "x"},
      // What the library reads well stays as it reads it.
      {"https://10.0.0.1:8443/p", "10.0.0.1", false, "8443", "/p", ""},
      {"https://example.com/p", "example.com", true, "", "/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_uri(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->encoded_host(), c.host);
    EXPECT_EQ(url->host_type() == boost::urls::host_type::name, c.name);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->encoded_path(), c.path);
    EXPECT_EQ(url->encoded_query(), c.query);
    EXPECT_EQ(url->buffer(), c.text);
  }
  auto user = parse_uri("https://u:p@10.0.0.1x/");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->encoded_userinfo(), "u:p");
}

TEST(ParseUri, EachFormKeepsItsOwnRules) {
  EXPECT_FALSE(parse_absolute_uri("https://10.0.0.1.nip.io/x#f"));  // no fragment here
  EXPECT_TRUE(parse_uri("https://10.0.0.1.nip.io/x#f"));
  EXPECT_FALSE(parse_uri("/relative"));
  EXPECT_TRUE(parse_uri_reference("/relative"));
  EXPECT_FALSE(parse_uri("https://10.0.0.1.a:b:c/"));  // a port of letters
  EXPECT_FALSE(parse_uri("not a url"));
}

}  // namespace
}  // namespace td::core
