/*
 * Pins what reading JSON into records and writing records back must do: exact refusal texts with
 * their paths, presence rules, number ranges, the choice of enumerators and union alternatives,
 * and the exact written text. Each record struct names its members in a static describe(), and
 * from_json and to_json work from that description. Cases go from JSON text through json() to
 * from_json, and refusal() turns the outcome into one string to compare. ReadOptions values switch
 * between the rules of the record families, such as request bodies and spec files. The last test
 * builds ReadError values by hand and checks the texts made from them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/record.hpp"

namespace td::core {

// The enumerators stand in the same order as the texts in EnumText below, which holds no other
// link between the two. Adding or moving one means changing both.
enum class Decision { approve, reject, comment };
template <>
struct EnumText<Decision> {
  static constexpr std::string_view name = "Decision";
  // Refusals list the choices in this order, and three of them take the "one of" wording. The two
  // texts of CloudSignal give "`metrics` or `logs`" instead.
  static constexpr std::array<std::string_view, 3> texts = {"approve", "reject", "comment"};
};
enum class CloudSignal { metrics, logs };
template <>
struct EnumText<CloudSignal> {
  static constexpr std::string_view name = "CloudSignal";
  static constexpr std::array<std::string_view, 2> texts = {"metrics", "logs"};
};

namespace {

// The lenient record: with empty options an undeclared key is skipped. Both members are required,
// so the cases for missing fields and short arrays use it too.
struct LocalLogin {
  std::string username;
  std::string password;
  static constexpr auto describe() {
    return record<LocalLogin>("LocalLogin", {}, field("username", &LocalLogin::username),
                              field("password", &LocalLogin::password));
  }
};

struct StrictLogin {
  std::string username;
  std::string password;
  static constexpr auto describe() {
    // The first argument is free text for messages and need not be the name of the struct. Here it
    // equals the lenient twin's, so the two descriptions differ in strictness alone.
    return record<StrictLogin>("LocalLogin", {.strict = true},
                               field("username", &StrictLogin::username),
                               field("password", &StrictLogin::password));
  }
};

// A strict record without members refuses each key it is given, and reaches the wording "there are
// no fields" because it has no names to list.
struct NoFields {
  static constexpr auto describe() { return record<NoFields>("NoFields", {.strict = true}); }
};

// Each member is defaulted, so a case can give just the member it is about and the others keep
// their initialisers.
struct Numbers {
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  // A uint64_t is called "u64" in refusals, as Counted::count shows; expects("usize") replaces
  // that word and nothing else. The range stays that of 64 bits: 18446744073709551615 reads and -1
  // is refused.
  std::uint64_t usize = 0;
  static constexpr auto describe() {
    return record<Numbers>(
        "Numbers", {}, field("u32", &Numbers::u32).defaulted(),
        field("i32", &Numbers::i32).defaulted(), field("i64", &Numbers::i64).defaulted(),
        field("f64", &Numbers::f64).defaulted(), field("flag", &Numbers::flag).defaulted(),
        field("usize", &Numbers::usize).defaulted().expects("usize"));
  }
};

// The = 0 initialisers do not make these members optional. Without defaulted() the key must be
// there: {"width":1} is refused with "missing field `height`" rather than read with a height of 0.
struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static constexpr auto describe() {
    return record<Viewport>("Viewport", {.strict = true}, field("width", &Viewport::width),
                            field("height", &Viewport::height));
  }
};

// Mixes the three kinds of presence: name may be absent or null, viewport must be given, more may
// be absent but not null. Viewport occurs both alone and in a list, which gives nested paths such
// as viewport.width and more[1].height.
struct Session {
  std::optional<std::string> name;
  Viewport viewport;
  std::vector<Viewport> more;
  static constexpr auto describe() {
    return record<Session>("Session", {}, field("name", &Session::name),
                           field("viewport", &Session::viewport),
                           field("more", &Session::more).defaulted());
  }
};

// The order matters for the array form: a required member, an optional one, then two defaulted
// ones. ["reject",null] is therefore complete, while ["reject"] is one element short for requests.
struct ReviewBody {
  Decision decision = Decision::approve;
  std::optional<std::string> comment;
  std::vector<std::string> files;
  bool force = false;
  static constexpr auto describe() {
    return record<ReviewBody>(
        "ReviewBody", {.strict = true}, field("decision", &ReviewBody::decision),
        field("comment", &ReviewBody::comment), field("files", &ReviewBody::files).defaulted(),
        field("force", &ReviewBody::force).defaulted());
  }
};

// Both members are optional, yet the empty array is still refused by default: in array form an
// optional member needs its element, even if that is null.
struct AuditSinkUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> url;
  static constexpr auto describe() {
    return record<AuditSinkUpdate>("AuditSinkUpdate", {.strict = true},
                                   field("enabled", &AuditSinkUpdate::enabled),
                                   field("url", &AuditSinkUpdate::url));
  }
};

// Has one member so that the length refusal must use the singular, "with 1 element".
struct RunNowBody {
  std::optional<std::string> reason;
  static constexpr auto describe() {
    return record<RunNowBody>("RunNowBody", {.strict = true}, field("reason", &RunNowBody::reason));
  }
};

// Places enumerations inside a list and inside an optional, so that their refusals carry paths
// such as levels[1] and signal.
struct PreviewReq {
  std::vector<Decision> levels;
  std::optional<CloudSignal> signal;
  static constexpr auto describe() {
    return record<PreviewReq>("PreviewReq", {}, field("levels", &PreviewReq::levels).defaulted(),
                              field("signal", &PreviewReq::signal));
  }
};

// Both alternatives of Source must stay strict. For {"revision":1,"change_set":"x"} each then
// refuses the other's key and nothing fits; a lenient RevisionSource, being first, would take the
// object and drop change_set.
struct RevisionSource {
  std::int64_t revision = 0;
  static constexpr auto describe() {
    return record<RevisionSource>("RevisionSource", {.strict = true},
                                  field("revision", &RevisionSource::revision));
  }
};
struct ChangeSetSource {
  std::string change_set;
  static constexpr auto describe() {
    return record<ChangeSetSource>("ChangeSetSource", {.strict = true},
                                   field("change_set", &ChangeSetSource::change_set));
  }
};
using Source = std::variant<RevisionSource, ChangeSetSource>;

}  // namespace

// Stands outside the unnamed namespace, which is closed above and opened again below, because a
// template can be specialised only in a namespace that encloses it. The name ends the refusal
// given when no alternative fits.
template <>
struct UntaggedName<Source> {
  static constexpr std::string_view name = "Source";
};

namespace {

struct StartBody {
  Source source;
  static constexpr auto describe() {
    return record<StartBody>("StartBody", {.strict = true}, field("source", &StartBody::source));
  }
};

// Has a member for each omission rule and for each kind of value the writer handles here. Members
// are written in the order describe() lists them, so moving one there changes the expected texts.
struct Everything {
  std::string text;
  std::optional<std::string> unset;
  // Differs from unset only by omit_absent(): with no value, unset is written as null and this key
  // is left out.
  std::optional<std::string> omitted;
  std::vector<std::string> empty_list;
  std::map<std::string, std::string> labels;
  boost::json::value raw;
  boost::json::object object;
  double ratio = 0;
  // Starts at the second enumerator, so the "logs" in the written text shows that the initialiser
  // was kept; a zero value would be written as "metrics".
  CloudSignal signal = CloudSignal::logs;
  bool flag = false;
  static constexpr auto describe() {
    return record<Everything>("Everything", {}, field("text", &Everything::text),
                              field("unset", &Everything::unset),
                              field("omitted", &Everything::omitted).omit_absent(),
                              field("empty_list", &Everything::empty_list).defaulted().omit_empty(),
                              field("labels", &Everything::labels).defaulted(),
                              field("raw", &Everything::raw).defaulted(),
                              field("object", &Everything::object).defaulted(),
                              field("ratio", &Everything::ratio).defaulted(),
                              field("signal", &Everything::signal).defaulted(),
                              field("flag", &Everything::flag).defaulted().omit_default());
  }
};

// Text that does not parse marks the test as failed and yields null, so the caller goes on with a
// usable value. EXPECT_TRUE is needed here because the ASSERT_ macros return without a value and
// so work only in void functions.
boost::json::value json(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// Reads T from the JSON text and gives the refusal detail ("" when it reads).
template <class T>
std::string refusal(std::string_view text) {
  // Reads with the default ReadOptions; cases for other options call from_json themselves. Success
  // gives an empty string, so a test that expects a refusal text also fails when the record reads.
  auto r = from_json<T>(json(text));
  return r ? std::string() : r.error().detail();
}

TEST(RecordRead, LenientSkipsUnknownKeysAndStrictRefusesThem) {
  // The undeclared key holds a list with an object in it, so the reader must step over a whole
  // nested value and not just a scalar.
  auto body = json(R"({"username":"u","password":"p","extra":[1,{"x":2}]})");
  auto lenient = from_json<LocalLogin>(body);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->username, "u");
  EXPECT_EQ(lenient->password, "p");
  EXPECT_EQ(refusal<StrictLogin>(R"({"username":"u","password":"p","extra":[]})"),
            "unknown field `extra`, expected `username` or `password`");
  EXPECT_EQ(refusal<NoFields>(R"({"x":1})"), "unknown field `x`, there are no fields");
  // Only decision is needed to read this record, so the undeclared x is the one thing wrong. All
  // four names are listed, optional and defaulted ones included.
  EXPECT_EQ(refusal<ReviewBody>(R"({"decision":"approve","x":1})"),
            "unknown field `x`, expected one of `decision`, `comment`, `files`, `force`");
}

TEST(RecordRead, UndeclaredKeyCanBeReportedAtItsOwnPath) {
  // A local class cannot have static data members, but describe() is a function, so the record can
  // be declared inside the test.
  struct Holder {
    std::vector<StrictLogin> logins;
    static constexpr auto describe() {
      return record<Holder>("Holder", {.strict = true}, field("logins", &Holder::logins));
    }
  };
  // The misspelt key makes the second login wrong in two ways: pasword is undeclared and password
  // is missing. The undeclared key is the one reported.
  auto value =
      json(R"({"logins":[{"username":"u","password":"p"},{"username":"u","pasword":"p"}]})");
  EXPECT_EQ(from_json<Holder>(value).error().detail(),
            "logins[1]: unknown field `pasword`, expected `username` or `password`");
  // The option adds the key itself as the last path segment. Without it the path ends at the
  // record that holds the key, logs in as logins[1], and only the message names the key.
  EXPECT_EQ(from_json<Holder>(value, {.unknown_key_in_path = true}).error().detail(),
            "logins[1].pasword: unknown field `pasword`, expected `username` or `password`");
  // Other failures keep their paths.
  EXPECT_EQ(from_json<Holder>(json(R"({"logins":[{"username":1}]})"), {.unknown_key_in_path = true})
                .error()
                .detail(),
            "logins[0].username: invalid type: integer `1`, expected a string");
}

// A Boost.JSON object holds a key once, so the last value has already won when from_json gets the
// object. The record reader cannot see that username was repeated.
TEST(RecordRead, RepeatedBodyKeyReadsWithItsLastValue) {
  auto r =
      from_json<StrictLogin>(json(R"({"username":"first","password":"p","username":"second"})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->username, "second");
}

TEST(RecordRead, RefusalTextsAndPaths) {
  struct Case {
    std::string_view body;
    std::string detail;
  };
  // Each case reads a Session, a Numbers or a LocalLogin; see the lambda.
  const Case login_cases[] = {
      {R"({})", "missing field `username`"},
      {R"({"username":"u"})", "missing field `password`"},
      {R"({"username":null,"password":"p"})",
       "username: invalid type: unit value, expected a string"},
      {R"({"username":5,"password":"p"})",
       "username: invalid type: integer `5`, expected a string"},
      {R"({"username":true,"password":"p"})",
       "username: invalid type: boolean `true`, expected a string"},
      {R"({"username":[],"password":"p"})", "username: invalid type: sequence, expected a string"},
      {R"({"username":{},"password":"p"})", "username: invalid type: map, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct LocalLogin with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a",1])", "[1]: invalid type: integer `1`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct LocalLogin"},
      {R"("x\"y")", R"(invalid type: string "x\"y", expected struct LocalLogin)"},
      {R"(null)", "invalid type: unit value, expected struct LocalLogin"},
      {R"(-1.5)", "invalid type: floating point `-1.5`, expected struct LocalLogin"},
  };
  for (const auto& c : login_cases) EXPECT_EQ(refusal<LocalLogin>(c.body), c.detail) << c.body;

  // A wrong kind is an "invalid type", while an integer outside the range is an "invalid value". A
  // number written with a fraction or exponent counts as floating point even when it is whole, so
  // 5.0 and 1e3 are refused for u32, the latter shown as 1000.0. The range cases lie one past the
  // limit, such as 4294967296 for u32.
  const Case number_cases[] = {
      {R"({"u32":"5"})", R"(u32: invalid type: string "5", expected u32)"},
      {R"({"u32":4294967296})", "u32: invalid value: integer `4294967296`, expected u32"},
      {R"({"u32":-1})", "u32: invalid value: integer `-1`, expected u32"},
      {R"({"u32":5.0})", "u32: invalid type: floating point `5.0`, expected u32"},
      {R"({"u32":1e3})", "u32: invalid type: floating point `1000.0`, expected u32"},
      {R"({"i32":2147483648})", "i32: invalid value: integer `2147483648`, expected i32"},
      {R"({"i32":-2147483649})", "i32: invalid value: integer `-2147483649`, expected i32"},
      {R"({"i64":9223372036854775808})",
       "i64: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"f64":"1"})", R"(f64: invalid type: string "1", expected f64)"},
      {R"({"flag":"true"})", R"(flag: invalid type: string "true", expected a boolean)"},
      {R"({"flag":null})", "flag: invalid type: unit value, expected a boolean"},
      {R"({"usize":-1})", "usize: invalid value: integer `-1`, expected usize"},
  };
  for (const auto& c : number_cases) EXPECT_EQ(refusal<Numbers>(c.body), c.detail) << c.body;

  // Paths grow with the nesting and end at the innermost value at fault. In the case with a wrong
  // name, the viewport [1,2] is a valid array form with width 1 and height 2, so name is the only
  // fault. The empty array counts all three members, the defaulted one too.
  const Case session_cases[] = {
      {R"({"viewport":{"width":"w","height":1}})",
       R"(viewport.width: invalid type: string "w", expected u32)"},
      {R"({"viewport":{"width":1}})", "viewport: missing field `height`"},
      {R"({"viewport":{"width":1,"height":2,"depth":3}})",
       "viewport: unknown field `depth`, expected `width` or `height`"},
      {R"({"viewport":{"width":1,"height":2},"more":[{"width":1,"height":2},{"width":1,"height":-2}]})",
       "more[1].height: invalid value: integer `-2`, expected u32"},
      {R"({"viewport":{"width":1,"height":2},"more":{}})",
       "more: invalid type: map, expected a sequence"},
      {R"({"viewport":null})", "viewport: invalid type: unit value, expected struct Viewport"},
      {R"({"viewport":[1]})",
       "viewport: invalid length 1, expected struct Viewport with 2 elements"},
      {R"({"name":1,"viewport":[1,2]})", "name: invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct Session with 3 elements"},
  };
  for (const auto& c : session_cases) EXPECT_EQ(refusal<Session>(c.body), c.detail) << c.body;

  // The same wordings for strict records, with one, two and four members behind them.
  EXPECT_EQ(refusal<ReviewBody>("5"), "invalid type: integer `5`, expected struct ReviewBody");
  EXPECT_EQ(refusal<AuditSinkUpdate>("[]"),
            "invalid length 0, expected struct AuditSinkUpdate with 2 elements");
  EXPECT_EQ(refusal<RunNowBody>("[]"),
            "invalid length 0, expected struct RunNowBody with 1 element");
}

// With defaulted_or_null() a null reads like an absent key. Plain defaulted() does not allow that:
// Numbers::flag refuses null with "expected a boolean".
struct Counted {
  std::uint64_t count = 0;
  std::vector<std::string> names;
  static constexpr auto describe() {
    return record<Counted>("Counted", {}, field("count", &Counted::count).defaulted_or_null(),
                           field("names", &Counted::names).defaulted_or_null());
  }
};

// A defaulted member comes before the required one on purpose of the length cases: for an empty
// array the count given is 0, but the first member that must be there is path, at place 1.
struct Mount {
  std::string kind = "kv";
  std::string path;
  std::optional<std::string> label;
  static constexpr auto describe() {
    return record<Mount>("Mount", {}, field("kind", &Mount::kind).defaulted(),
                         field("path", &Mount::path), field("label", &Mount::label));
  }
};

TEST(RecordRead, ShortArraysNameTheCountGivenOrThePlaceOfTheMissingField) {
  // Configuration, spec and agent records name the elements given; the
  // management API's requests name the place of the first missing field
  // without a default, so a defaulted field before it makes them differ.
  struct Case {
    std::string_view body;
    std::string_view given;
    std::string_view first_missing;
  };
  // For [] the two counts differ: 0 elements given, but kind has a default, so the first missing
  // member is path at place 1. For ["kv"] and ["kv","p"] they agree at 1 and 2, since the next
  // member, path or label, is the one missing. Surplus elements give the same text under both
  // rules.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Mount with 3 elements",
       "invalid length 1, expected struct Mount with 3 elements"},
      {R"(["kv"])", "invalid length 1, expected struct Mount with 3 elements",
       "invalid length 1, expected struct Mount with 3 elements"},
      {R"(["kv","p"])", "invalid length 2, expected struct Mount with 3 elements",
       "invalid length 2, expected struct Mount with 3 elements"},
      {R"(["kv","p",null,1])", "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected fewer elements in array"},
  };
  const ReadOptions request{.short_array = ShortArrayCount::first_missing};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusal<Mount>(c.body), c.given);
    auto r = from_json<Mount>(json(c.body), request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.first_missing);
  }
  // The first six elements fit their members, with the integer 4 accepted for f64, so the seventh
  // is the only fault.
  EXPECT_EQ(refusal<Numbers>("[1,2,3,4,true,6,7]"),
            "invalid length 7, expected fewer elements in array");
  // Spec records name the record and its field count for surplus elements.
  const ReadOptions spec{.long_array_names_record = true};
  // The first entry spells out its type because a bare braced pair gives the loop nothing to
  // deduce from; the entries after it convert to that type.
  for (const auto& [body, detail] : {
           std::pair<std::string_view, std::string_view>{
               R"(["kv","p",null,1])", "invalid length 4, expected struct Mount with 3 elements"},
           {"[1,2,3,4,true,6,7]", "invalid length 7, expected struct Numbers with 6 elements"},
       }) {
    SCOPED_TRACE(body);
    // The text decides the record: a body that starts with "[1" is read as Numbers, any other as
    // Mount. error() is taken without a check, so each body listed must be one that is refused.
    auto r = body.starts_with("[1") ? from_json<Numbers>(json(body), spec).error().detail()
                                    : from_json<Mount>(json(body), spec).error().detail();
    EXPECT_EQ(r, detail);
  }
  EXPECT_EQ(refusal<ReviewBody>("[]"),
            "invalid length 0, expected struct ReviewBody with 4 elements");
}

TEST(RecordRead, PresenceRules) {
  // Optional: absent and null leave it unset; defaulted: absent keeps the default.
  auto a = from_json<Session>(json(R"({"name":null,"viewport":{"width":1,"height":2}})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->name.has_value());
  EXPECT_TRUE(a->more.empty());
  // Array form: an optional element must be there (null allowed), defaulted
  // ones may be missing at the end.
  auto b = from_json<Session>(json(R"([null,[3,4]])"));
  ASSERT_TRUE(b.has_value()) << b.error().detail();
  EXPECT_EQ(b->viewport.height, 4u);
  // The null stands for comment; files and force are defaulted and may be missing. Dropping the
  // null too, as in the check below, leaves comment without its element and is refused.
  auto c = from_json<ReviewBody>(json(R"(["reject",null])"));
  ASSERT_TRUE(c.has_value()) << c.error().detail();
  EXPECT_EQ(c->decision, Decision::reject);
  EXPECT_FALSE(c->comment.has_value());
  EXPECT_TRUE(c->files.empty());
  EXPECT_EQ(refusal<ReviewBody>(R"(["reject"])"),
            "invalid length 1, expected struct ReviewBody with 4 elements");
  EXPECT_EQ(refusal<Session>(R"([null])"),
            "invalid length 1, expected struct Session with 3 elements");
  // A member whose null keeps its default reads null like absence, in
  // both forms.
  for (const std::string_view body :
       {"{}", R"({"count":null,"names":null})", "[null,null]", "[]"}) {
    auto z = from_json<Counted>(json(body));
    ASSERT_TRUE(z.has_value()) << body << ": " << z.error().detail();
    EXPECT_EQ(z->count, 0u) << body;
    EXPECT_TRUE(z->names.empty()) << body;
    // What was absent or null is written back as the default value itself, so all four bodies give
    // the same text.
    EXPECT_EQ(to_json(*z), R"({"count":0,"names":[]})") << body;
  }
  EXPECT_EQ(refusal<Counted>(R"({"count":"x"})"),
            R"(count: invalid type: string "x", expected u64)");
  // Each integer sits exactly on a limit of its type, next to the refused values one step outside
  // in RefusalTextsAndPaths. f64 is given as the integer 5: an integer reads as floating point,
  // though 5.0 does not read as an integer.
  auto n = from_json<Numbers>(
      json(R"({"u32":4294967295,"i32":-2147483648,"i64":-9223372036854775808,"f64":5,)"
           R"("usize":18446744073709551615})"));
  ASSERT_TRUE(n.has_value()) << n.error().detail();
  EXPECT_EQ(n->u32, 4294967295u);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the plain negated
  // literal would have a wider type.
  EXPECT_EQ(n->i32, -2147483647 - 1);
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->f64, 5.0);
  EXPECT_EQ(n->usize, UINT64_MAX);
}

TEST(RecordRead, TheArrayFormEndsWhereTheRecordFamilyLetsIt) {
  // Requests (and agent records) need an optional member's element; stored
  // results and spec files let optional members end the array as well.
  // Defaulted members may end it in every family, required ones in none.
  const ReadOptions requests{.short_array = ShortArrayCount::first_missing};
  // Leaves short_array at its default, so a refusal here names the count of elements given, while
  // requests name the place of the first missing member.
  const ReadOptions stored{.array_end = ArrayEnd::optional};
  struct Case {
    std::string_view body;
    std::string_view request;  // refusal, or "" when it reads
    std::string_view stored;
  };
  // ["kv","p"] separates the families: only the optional label is missing, which requests refuse
  // at place 2 and stored records accept. ["kv"] lacks the required path and fails in both. For []
  // the families give different numbers, 1 for the place of path and 0 for the elements given.
  const Case mounts[] = {
      {R"({"path":"p"})", "", ""},
      {R"(["kv","p",null])", "", ""},
      {R"(["kv","p"])", "invalid length 2, expected struct Mount with 3 elements", ""},
      {R"(["kv"])", "invalid length 1, expected struct Mount with 3 elements",
       "invalid length 1, expected struct Mount with 3 elements"},
      {"[]", "invalid length 1, expected struct Mount with 3 elements",
       "invalid length 0, expected struct Mount with 3 elements"},
  };
  // Generic so that it takes the results for Mount and ReviewBody alike; like refusal(), it gives
  // "" for a record that reads.
  const auto outcome = [](const auto& read) {
    return read ? std::string() : read.error().detail();
  };
  for (const auto& c : mounts) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome(from_json<Mount>(json(c.body), requests)), c.request);
    EXPECT_EQ(outcome(from_json<Mount>(json(c.body), stored)), c.stored);
  }
  // A stored record read with its optional member left off takes it unset.
  auto m = from_json<Mount>(json(R"(["nfs","p"])"), stored);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, "nfs");
  EXPECT_FALSE(m->label.has_value());
  // For stored records ["reject"] may end before the optional comment, because the members after
  // it are defaulted and may be missing as well. A required member later in the record would still
  // refuse it.
  const Case reviews[] = {
      {R"(["reject",null])", "", ""},
      {R"(["reject"])", "invalid length 1, expected struct ReviewBody with 4 elements", ""},
  };
  for (const auto& c : reviews) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome(from_json<ReviewBody>(json(c.body), requests)), c.request);
    EXPECT_EQ(outcome(from_json<ReviewBody>(json(c.body), stored)), c.stored);
  }
}

TEST(RecordRead, Enumerations) {
  // Names match exactly, so a capital letter or a leading blank makes an unknown variant. The
  // table form takes one key, the name, with null as its value: a wrong value is reported under
  // that key, as decision.approve, while an unknown name or a wrong number of keys is reported at
  // decision itself.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"decision":"Approve"})",
       "decision: unknown variant `Approve`, expected one of `approve`, `reject`, `comment`"},
      {R"({"decision":" approve"})",
       "decision: unknown variant ` approve`, expected one of `approve`, `reject`, `comment`"},
      {R"({"decision":{"approve":true}})",
       "decision.approve: invalid type: boolean `true`, expected unit"},
      {R"({"decision":{}})", "decision: invalid value: map, expected map with a single key"},
      {R"({"decision":{"approve":null,"reject":null}})",
       "decision: invalid value: map, expected map with a single key"},
      {R"({"decision":{"nope":null}})",
       "decision: unknown variant `nope`, expected one of `approve`, `reject`, `comment`"},
      {R"({"decision":3})", "decision: invalid type: integer `3`, expected string or map"},
      {R"({"decision":null})", "decision: invalid type: unit value, expected string or map"},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(refusal<ReviewBody>(body), detail) << body;
  EXPECT_EQ(refusal<PreviewReq>(R"({"signal":"traces"})"),
            "signal: unknown variant `traces`, expected `metrics` or `logs`");
  EXPECT_EQ(refusal<PreviewReq>(R"({"levels":["approve","lint"]})"),
            "levels[1]: unknown variant `lint`, expected one of `approve`, `reject`, `comment`");
  // The table form that is accepted: one key with null reads like the plain text "comment".
  EXPECT_EQ(from_json<ReviewBody>(json(R"({"decision":{"comment":null}})"))->decision,
            Decision::comment);
  // A body names a variant with null only; spec files (TOML, no null) may
  // hold an empty table instead.
  EXPECT_EQ(refusal<ReviewBody>(R"({"decision":{"reject":{}}})"),
            "decision.reject: invalid type: map, expected unit");
  auto spec_side =
      from_json<ReviewBody>(json(R"({"decision":{"reject":{}}})"), {.empty_table_is_unit = true});
  ASSERT_TRUE(spec_side.has_value());
  EXPECT_EQ(spec_side->decision, Decision::reject);
  // Even a spec file's empty table is refused without the option; a table with an entry, as here,
  // is refused in the same words.
  EXPECT_EQ(refusal<ReviewBody>(R"({"decision":{"reject":{"x":1}}})"),
            "decision.reject: invalid type: map, expected unit");
  // Request bodies take the text alone: the one-entry table form and every
  // other kind are invalid types.
  const ReadOptions body_side{.enum_text_only = true};
  for (const auto& [body, detail] : {
           std::pair<std::string_view, std::string_view>{
               R"({"decision":{"reject":null}})", "decision: invalid type: map, expected a string"},
           {R"({"decision":{}})", "decision: invalid type: map, expected a string"},
           {R"({"decision":3})", "decision: invalid type: integer `3`, expected a string"},
           {R"({"decision":"Reject"})",
            "decision: unknown variant `Reject`, expected one of `approve`, `reject`, `comment`"},
       }) {
    auto r = from_json<ReviewBody>(json(body), body_side);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().detail(), detail) << body;
  }
  EXPECT_EQ(from_json<ReviewBody>(json(R"({"decision":"reject"})"), body_side)->decision,
            Decision::reject);
  // A list keeps repeated entries in their order, and a null for the optional enumeration leaves
  // it unset.
  auto p = from_json<PreviewReq>(json(R"({"levels":["reject","reject"],"signal":null})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->levels, (std::vector<Decision>{Decision::reject, Decision::reject}));
  EXPECT_FALSE(p->signal.has_value());
}

TEST(RecordRead, UntaggedUnionTakesTheFirstVariantThatFits) {
  auto r = from_json<StartBody>(json(R"({"source":{"change_set":"cs-1"}})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ChangeSetSource>(r->source).change_set, "cs-1");
  // The array form works inside a union as well. RevisionSource comes first and its single integer
  // member takes the 7.
  auto rev = from_json<StartBody>(json(R"({"source":[7]})"));
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(std::get<RevisionSource>(rev->source).revision, 7);
  // Each alternative refuses the other's key as undeclared. The refusal gives the union's name at
  // the path of the member, not the reasons of the single alternatives.
  EXPECT_EQ(refusal<StartBody>(R"({"source":{"revision":1,"change_set":"x"}})"),
            "source: data did not match any variant of untagged enum Source");
  EXPECT_EQ(refusal<StartBody>(R"({"source":5})"),
            "source: data did not match any variant of untagged enum Source");
  // A union is written as the record it holds, with nothing to mark which alternative that is;
  // reading has to find it again by trying them.
  EXPECT_EQ(to_json(*r), R"({"source":{"change_set":"cs-1"}})");
}

TEST(RecordWrite, FieldsInOrderWithOmissionRules) {
  Everything e;
  e.text = "a\"b\n\x01";
  // Given out of order on purpose of the check: std::map sorts by byte value, where capitals
  // precede small letters, so the keys are written as Mid, alpha, zeta.
  e.labels = {{"zeta", "1"}, {"alpha", "2"}, {"Mid", "3"}};
  // Free-form values keep their keys in the order given, z before a, unlike the sorted labels.
  e.raw = json(R"({"z":1,"a":[true,null,1.5]})");
  e.object = json(R"({"b":1,"a":2})").as_object();
  // A whole number in a double is written as 1.0, with its fraction, so the text still shows a
  // floating point value.
  e.ratio = 1;
  EXPECT_EQ(
      to_json(e),
      R"({"text":"a\"b\n\u0001","unset":null,"labels":{"Mid":"3","alpha":"2","zeta":"1"},)"
      R"("raw":{"z":1,"a":[true,null,1.5]},"object":{"b":1,"a":2},"ratio":1.0,"signal":"logs"})");
  // Gives each member left out above a value, and each then appears at its declared place: omitted
  // and empty_list before labels, flag at the end.
  e.omitted = "x";
  e.empty_list = {"y"};
  e.flag = true;
  e.unset = "u";
  auto text = to_json(e);
  EXPECT_EQ(text,
            R"({"text":"a\"b\n\u0001","unset":"u","omitted":"x","empty_list":["y"],)"
            R"("labels":{"Mid":"3","alpha":"2","zeta":"1"},"raw":{"z":1,"a":[true,null,1.5]},)"
            R"("object":{"b":1,"a":2},"ratio":1.0,"signal":"logs","flag":true})");
  // The written form reads back to the same record and the same text.
  auto back = from_json<Everything>(json(text));
  ASSERT_TRUE(back.has_value()) << back.error().detail();
  EXPECT_EQ(to_json(*back), text);
  // to_json and to_json_value followed by to_json_text must give the same text, so a change to one
  // way of writing has to be made in the other.
  EXPECT_EQ(to_json_text(to_json_value(*back)), text);
}

TEST(RecordRead, JsonObjectFieldRefusesOtherKinds) {
  // defaulted() covers only an absent key: a null for object is refused like any other wrong kind.
  EXPECT_EQ(refusal<Everything>(R"({"text":"t","object":null})"),
            "object: invalid type: unit value, expected a map");
  EXPECT_EQ(refusal<Everything>(R"({"text":"t","object":[1]})"),
            "object: invalid type: sequence, expected a map");
  // Inside a map the path goes on with the entry's key, so the fault is reported at labels.a.
  EXPECT_EQ(refusal<Everything>(R"({"text":"t","labels":{"a":1}})"),
            "labels.a: invalid type: integer `1`, expected a string");
  // For a free-form member null is a value like any other, so it is read and not refused.
  auto r = from_json<Everything>(json(R"({"text":"t","raw":null})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->raw.is_null());
}

// Sets omit_absent once for the whole record, so parent is left out when unset without a mark on
// the member itself.
struct Stamped {
  Uuid id;
  Timestamp at;
  std::optional<Uuid> parent;
  static constexpr auto describe() {
    return record<Stamped>("Stamped", {.omit_absent = true}, field("id", &Stamped::id),
                           field("at", &Stamped::at), field("parent", &Stamped::parent));
  }
};

TEST(RecordRead, UuidAndTimestampFields) {
  // Both texts are valid but not in the form that is written. The id loses its braces and
  // capitals, and the time moves to UTC: 04:04:05.250 at +01:00 becomes 03:04:05.25Z, without the
  // last zero.
  auto r = from_json<Stamped>(json(
      R"({"id":"{0190A5E0-1234-7ABC-8DEF-0123456789AB}","at":"2026-01-02T04:04:05.250+01:00"})"));
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(to_json(*r),
            R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","at":"2026-01-02T03:04:05.25Z"})");
  // A string that is no UUID is an invalid value; the number in the next check is an invalid type.
  // Both name the same expected form.
  EXPECT_EQ(refusal<Stamped>(R"({"id":"nope","at":"2026-01-02T03:04:05Z"})"),
            R"(id: invalid value: string "nope", expected a formatted UUID string)");
  EXPECT_EQ(refusal<Stamped>(R"({"id":5,"at":"2026-01-02T03:04:05Z"})"),
            "id: invalid type: integer `5`, expected a formatted UUID string");
  EXPECT_EQ(refusal<Stamped>(R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","at":5})"),
            "at: invalid type: integer `5`, expected an RFC 3339 timestamp");
  // A timestamp without its offset is refused with the parser's reason.
  auto no_offset = from_json<Stamped>(
      json(R"({"id":"0190a5e0-1234-7abc-8def-0123456789ab","at":"2026-01-02T03:04:05"})"));
  ASSERT_FALSE(no_offset.has_value());
  EXPECT_EQ(no_offset.error().path.api_text(), "at");
  // Compares with the parser's own message instead of a fixed text, so rewording it there does not
  // break this test.
  EXPECT_EQ(no_offset.error().message, read_rfc3339("2026-01-02T03:04:05").error().message);
}

// Shows three ways a member can lack a value. content must have its key but may be null, while
// base_hash keeps absence and null apart and writes each back as it came.
struct Write {
  std::string path;
  std::optional<std::string> content;  // key required, null deletes
  Tristate<std::string> base_hash;     // absent, null and a hash differ
  static constexpr auto describe() {
    return record<Write>("Write", {}, field("path", &Write::path),
                         field("content", &Write::content).required(),
                         field("base_hash", &Write::base_hash));
  }
};

TEST(RecordRead, RequiredNullableAndThreeStateFields) {
  struct Case {
    std::string_view body;
    std::optional<std::string> content;
    Tristate<std::string> base_hash;
    std::string_view written;
  };
  // The last two cases use the array form: ["a",null] ends before base_hash, which stays absent
  // and is not written, while ["a","x",null] gives it an explicit null that is written.
  const Case cases[] = {
      {R"({"path":"a","content":"x"})", "x", {}, R"({"path":"a","content":"x"})"},
      {R"({"path":"a","content":null,"base_hash":null})", std::nullopt,
       Tristate<std::string>::null(), R"({"path":"a","content":null,"base_hash":null})"},
      {R"({"path":"a","content":"x","base_hash":"h"})", "x", Tristate<std::string>::of("h"),
       R"({"path":"a","content":"x","base_hash":"h"})"},
      {R"(["a",null])", std::nullopt, {}, R"({"path":"a","content":null})"},
      {R"(["a","x",null])", "x", Tristate<std::string>::null(),
       R"({"path":"a","content":"x","base_hash":null})"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Write>(json(c.body));
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().detail();
    EXPECT_EQ(r->content, c.content) << c.body;
    EXPECT_EQ(r->base_hash, c.base_hash) << c.body;
    EXPECT_EQ(to_json(*r), c.written) << c.body;
    EXPECT_EQ(to_json_text(to_json_value(*r)), c.written) << c.body;
  }
  // required() takes away the usual leave to omit an optional member's key; without it this body
  // would read with content unset.
  EXPECT_EQ(refusal<Write>(R"({"path":"a"})"), "missing field `content`");
  // The refusal is about content, whose element must be there. base_hash may be missing from the
  // end, as ["a",null] reading above shows.
  EXPECT_EQ(refusal<Write>(R"(["a"])"), "invalid length 1, expected struct Write with 3 elements");
  EXPECT_EQ(refusal<Write>(R"({"path":"a","content":null,"base_hash":5})"),
            "base_hash: invalid type: integer `5`, expected a string");
}

TEST(RecordPath, TextForms) {
  // Each segment lists kind, key and index; the field that its kind does not use is left empty or
  // 0 and does not show in the texts.
  ReadError e{"bad", Path{{{PathSegment::Kind::key, "files", 0},
                           {PathSegment::Kind::index, "", 2},
                           {PathSegment::Kind::key, "path", 0}}}};
  EXPECT_EQ(e.path.api_text(), "files[2].path");
  EXPECT_EQ(e.path.spec_text(), "files.2.path");
  EXPECT_EQ(e.detail(), "files[2].path: bad");
  EXPECT_EQ(e.spec_detail(), "files.2.path: bad");
  EXPECT_EQ(e.query_detail(), "Failed to deserialize query string: files[2].path: bad");
  EXPECT_EQ(e.config_text(), "bad\nin `files.2.path`\n");
  // An empty path reads "." on its own but is dropped from the refusal texts, and the
  // configuration text then has no "in" line.
  ReadError top{"missing field `a`", {}};
  EXPECT_EQ(top.path.api_text(), ".");
  EXPECT_EQ(top.detail(), "missing field `a`");
  EXPECT_EQ(top.query_detail(), "Failed to deserialize query string: missing field `a`");
  EXPECT_EQ(top.config_text(), "missing field `a`\n");
  // An unknown segment shows as "?" in the path, but the query text leaves out a path made only of
  // such segments.
  ReadError unknown{"m", Path{{{PathSegment::Kind::unknown, "", 0}}}};
  EXPECT_EQ(unknown.path.api_text(), "?");
  EXPECT_EQ(unknown.query_detail(), "Failed to deserialize query string: m");
  // Indexes follow each other without a dot, even at the start of the path.
  ReadError nested{"m",
                   Path{{{PathSegment::Kind::index, "", 0}, {PathSegment::Kind::index, "", 1}}}};
  EXPECT_EQ(nested.path.api_text(), "[0][1]");
}

}  // namespace
}  // namespace td::core
