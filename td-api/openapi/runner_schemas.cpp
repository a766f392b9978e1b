/*
 * Builds the component schemas for a runner's facts: browser, desktop, screen, holder, usage,
 * exploration and run slots. A builder fills an ObjectSchema property by property, then names in
 * `required` the members that may not be left out; nullability is set apart from that, on the
 * property itself. Nested records and enumerations are not inlined but referred to by component
 * name. The register functions append the components behind those references, so a document that
 * uses a builder's schema also needs the matching register call, or its references lead nowhere.
 * No state is kept between calls.
 */
#include "td-api/openapi/runner_schemas.hpp"

#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/desktop_holder.hpp"

namespace td::api::openapi {

namespace {

// Replaces whatever description the schema had. The schema is passed by value, so a freshly built
// one can be wrapped in place and a named one stays as it was.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// An unsigned 32-bit count over its whole range, 0 to 4294967295.
ObjectSchema count_schema(std::optional<std::string> text = {}) {
  return unsigned_32(std::move(text));
}

// An enumeration of the record: its value texts in their order.
template <class E>
std::pair<std::string, Schema> named_texts(std::string name) {
  // The values are taken from the table of the enumeration itself, so a text added there shows up
  // here unasked. The name, though, is given by hand and must match the one the builders refer to.
  ObjectSchema s = typed(Type::string);
  for (auto text : core::EnumText<E>::texts) s.enumeration.emplace_back(text);
  return {std::move(name), std::move(s)};
}

}  // namespace

Schema build_runner_browser_schema() {
  ObjectSchema s = described(ObjectSchema{}, "The browser of a runner.");
  s.properties.set("available", described(typed(Type::boolean),
                                          "The browser started and is at least the minimum "
                                          "version."));
  // Null is allowed as well as absence. The \n inside this text, as in other descriptions here, is
  // part of the published description and not just source wrapping.
  s.properties.set("product", nullable(described_ref("BrowserProduct",
                                                     "The browser the runner found, also when it "
                                                     "is not available (too\nold, failed to "
                                                     "start); absent when it found none.")));
  s.properties.set("version",
                   or_null(Type::string, std::nullopt, "Its version, e.g. `143.0.7499.40`."));
  s.properties.set("concurrency", count_schema());
  // Built as a local first, because the example has to be set on the schema before it is moved
  // into the properties.
  ObjectSchema message = or_null(Type::string);
  message.example = boost::json::value("chromium not found");
  s.properties.set("message", std::move(message));
  // An answer of just {"available": false} fits: the other members may be missing, so a client has
  // to cope without a product or version.
  s.required = {"available"};
  return s;
}

Schema build_runner_desktop_schema() {
  ObjectSchema s = described(ObjectSchema{}, "The desktop of a runner.");
  s.properties.set("enabled",
                   described(typed(Type::boolean),
                             "Configured for desktop tests (desktop_user, or paired with "
                             "--desktop)."));
  s.properties.set("available", described(typed(Type::boolean), "Its session takes input now."));
  s.properties.set("user", or_null(Type::string, std::nullopt, "The runner account."));
  // Null and 0 differ here: the count range starts at 0, so 0 is a session number while null says
  // there is none.
  s.properties.set("session", nullable(count_schema()));
  s.properties.set("state", nullable(schema_ref("DesktopState")));
  // May be left out, since `required` does not name it, but unlike the members around it it is not
  // nullable: no apps is an empty array or no member.
  s.properties.set("apps", ArraySchema{typed(Type::string), "desktop_apps"});
  s.properties.set("app_names",
                   ArraySchema{typed(Type::string),
                               "The names, titles and aliases of the apps that `apps` allows."});
  s.properties.set("admin", typed(Type::boolean));
  s.properties.set("screen", nullable(described_ref("TaldrinAgentScreen",
                                                    "The primary monitor, as the worker last "
                                                    "read it.")));
  // Refers to a component that itself refers to DesktopHolderKind, so both must be registered;
  // register_runner_desktop_schemas does that.
  s.properties.set("holder", nullable(described_ref("TaldrinAgentDesktopHolder",
                                                    "What holds the desktop now; absent while "
                                                    "it is free.")));
  // A date-time text, whereas `last_collection` of the usage schema is an integer.
  s.properties.set("reconnected_at", or_null(Type::string, "date-time"));
  ObjectSchema message = or_null(Type::string);
  message.example = boost::json::value("the session is locked; input does not reach apps");
  s.properties.set("message", std::move(message));
  s.required = {"enabled", "available"};
  return s;
}

Schema build_runner_screen_schema() {
  ObjectSchema s = described(ObjectSchema{}, "The primary monitor of a runner's desktop.");
  s.properties.set("width", count_schema("Pixels."));
  s.properties.set("height", count_schema());
  // Percent and not a factor: 144 DPI is 144 / 96 = 1.5 times the base, written as 150.
  s.properties.set("scale", count_schema("Display scale in percent (100 at 96 DPI)."));
  // A screen is complete or not there at all: the desktop schema makes the whole object nullable
  // instead of its single members.
  s.required = {"width", "height", "scale"};
  return s;
}

Schema build_runner_desktop_holder_schema() {
  ObjectSchema s = described(ObjectSchema{},
                             "What holds the desktop now: a run of a monitor, a case, an "
                             "exploration\nsession or a trial run, with the monitor's or test's "
                             "name.");
  // The schema does not tie the kind to the ids below. Which id goes with which kind is told by
  // the descriptions alone, so a validator accepts any combination.
  s.properties.set("kind", schema_ref("DesktopHolderKind"));
  ObjectSchema name = typed(Type::string);
  name.example = boost::json::value("sap-hourly");
  s.properties.set("name", std::move(name));
  s.properties.set("case", or_null(Type::string, "uuid", "The suite run case, for `case`."));
  // A uuid text, unlike the `session` of the desktop schema, which is a number.
  s.properties.set("session", or_null(Type::string, "uuid",
                                      "The exploration session, for `session` and `trial`."));
  s.properties.set("suite_run", or_null(Type::string, "uuid"));
  s.required = {"kind", "name"};
  return s;
}

Schema build_runner_usage_schema() {
  ObjectSchema s = described(ObjectSchema{},
                             "How software usage collection goes on the host; the usage "
                             "counters\nleave the host through its own telemetry agent.");
  // A 64-bit integer, so that it is not held to the 32-bit range count_schema gives the other
  // numbers here.
  s.properties.set("last_collection", or_null(Type::integer, "int64"));
  ObjectSchema error = or_null(Type::string, std::nullopt, "The last failure; absent while healthy.");
  error.example = boost::json::value("the live database can only be copied as LocalSystem");
  s.properties.set("error", std::move(error));
  // Defaulted to 0: nothing is required.
  s.properties.set("products", count_schema());
  return s;
}

Schema build_runner_explore_schema() {
  ObjectSchema s = described(ObjectSchema{}, "Present when exploration is enabled.");
  s.properties.set("sessions",
                   count_schema("`explore_sessions`: sessions and trial runs at once."));
  s.properties.set("desktop", typed(Type::boolean));
  // `desktop` may be missing, so a reader must not take its absence for an invalid record.
  s.required = {"sessions"};
  return s;
}

Schema build_runner_load_schema() {
  ObjectSchema s = described(ObjectSchema{},
                             "The run slots of a runner; the one desktop is in "
                             "`desktop.holder`.");
  // The three members share one component, and each reference carries its own description, since
  // the component's text fits any kind of run.
  s.properties.set("monitors", described_ref("TaldrinAgentSlots",
                                             "Monitored and manual browser runs "
                                             "(`concurrency`)."));
  s.properties.set("cases", described_ref("TaldrinAgentSlots",
                                          "Browser cases of suite runs (`case_concurrency`)."));
  s.properties.set("sessions", described_ref("TaldrinAgentSlots",
                                             "Exploration sessions and trial runs "
                                             "(`explore_sessions`)."));
  s.required = {"monitors", "cases", "sessions"};
  return s;
}

Schema build_runner_slots_schema() {
  ObjectSchema s = described(ObjectSchema{}, "Busy and configured slots of one kind of run.");
  s.properties.set("busy", count_schema());
  s.properties.set("total", count_schema());
  // Both counts are needed to work out free slots: busy 2 of total 5 leaves 3. The schema itself
  // sets no relation between them, so busy above total still validates.
  s.required = {"busy", "total"};
  return s;
}

// Adds what the browser schema refers to, not the browser schema itself. Nothing here looks for an
// entry already present, so a second call appends the same name again.
void register_runner_browser_schemas(NamedSchemas& out) {
  out.push_back(named_texts<api::BrowserProduct>("BrowserProduct"));
}

// Covers the references of the desktop schema and, through the holder, one level further. A new
// reference in either builder needs its entry here.
void register_runner_desktop_schemas(NamedSchemas& out) {
  out.push_back(named_texts<api::DesktopState>("DesktopState"));
  out.emplace_back("TaldrinAgentScreen", build_runner_screen_schema());
  out.emplace_back("TaldrinAgentDesktopHolder", build_runner_desktop_holder_schema());
  out.push_back(named_enum_schema<api::DesktopHolderKind>());
}

// One entry is enough for the three references of the load schema.
void register_runner_load_schemas(NamedSchemas& out) {
  out.emplace_back("TaldrinAgentSlots", build_runner_slots_schema());
}

}  // namespace td::api::openapi
