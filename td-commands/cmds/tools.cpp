/*
 * Builds the command-line declarations for local parser and VRL runs, MIB lookup, config imports
 * and the plugin catalog. It only describes arguments, defaults and help text; no command runs
 * here. The public functions return a finished declaration by value, either a single command or a
 * group of subcommands, and the helpers at the top supply the arguments that several imports
 * share.
 */
#include "td-commands/cmds/tools.hpp"

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

namespace {

// Takes the declaration that positional_list makes and changes only its value kind, so the values
// are declared as paths and not as plain text.
ArgDecl path_list(std::string id, std::string value_name, std::string help) {
  ArgDecl a = positional_list(std::move(id), std::move(value_name), std::move(help), true);
  a.kind = ValueKind::path;
  return a;
}

ArgDecl owner_option() {
  return with_default(option("owner", "OWNER", "Owner team of the layers"), "admins");
}

ArgDecl selector_option() {
  return option("selector", "SELECTOR", "Selector of the layers, short form (default: every host)");
}

// The default is given as text even though the option is an integer, like the other defaults here.
ArgDecl precedence_option() {
  return with_default(integer_option("precedence", "PRECEDENCE", ""), "400");
}

// The fallback is a parameter because the imports differ: most write under layers/imported, hiera
// under layers/hiera.
ArgDecl prefix_option(std::string fallback, std::string help) {
  return with_default(option("prefix", "PREFIX", std::move(help)), std::move(fallback));
}

// Shared by the imports that place layers by one selector and one precedence. The vector is built
// anew on each call, so a caller may move its elements out.
std::vector<ArgDecl> layer_options() {
  return {owner_option(), selector_option(), precedence_option(),
          prefix_option("layers/imported", "Directory of the layers in the working copy")};
}

// Covers imports that need just one path and the shared layer options. The positional comes first,
// and a caller can still append to args afterwards, as logstash does.
CommandDecl import_of_path(std::string name, std::string about, std::string path_help) {
  std::vector<ArgDecl> args = {path_positional("path", "PATH", std::move(path_help))};
  // The temporary vector lives until the loop ends, so moving out of its elements is valid.
  for (auto& a : layer_options()) args.push_back(std::move(a));
  return with_args(command(std::move(name), std::move(about)), std::move(args));
}

}  // namespace

// Only the parser and its config are marked required among the options. Without a version, the one
// most common among the tenant's agents applies, so the same line can give different results
// between tenants.
CommandDecl telegraf_parse_decl() {
  return with_args(
      command("telegraf-parse", "Run a Telegraf parser on samples in local wasm"),
      {option("version", "VERSION",
              "Telegraf version (default: the most common among the tenant's Telegraf agents)"),
       required(option("parser", "PARSER", "Parser (data_format), e.g. json_v2")),
       required(path_option("config", "CONFIG", "Parser config (TOML)")),
       option("metric_name", "METRIC_NAME", ""),
       option("time", "TIME", "Time for metrics without a timestamp (RFC 3339)"),
       path_list("samples", "SAMPLES", "")});
}

// Time and timezone are separate inputs: the first fixes what now() returns, which makes a run
// repeatable, the second affects only functions that take a timezone.
CommandDecl vector_vrl_decl() {
  return with_args(
      command("vector-vrl", "Run a VRL program (a remap source) on events in local wasm"),
      {option("version", "VERSION",
              "Vector version (default: the most common among the tenant's Vector agents)"),
       required(path_option("program", "PROGRAM",
                            "The VRL program (the `source` of a remap transform)")),
       option("time", "TIME", "What now() returns (RFC 3339; default: the current time)"),
       option("timezone", "TIMEZONE", "Timezone for functions taking one (IANA name; default UTC)"),
       list_option("tables", "table", "NAME=FILE",
                   "An enrichment table NAME=FILE: a JSON array of row objects, or CSV with a "
                   "header line (repeatable)"),
       path_list("events", "EVENTS", "Event files: a JSON array, one JSON value, or JSON lines")});
}

// The instance key has a default whether or not --telegraf is given, so its presence does not show
// that options are to be printed.
CommandDecl mib_decl() {
  return with_args(
      command("mib", "Numeric OIDs of SNMP MIB files; inputs.snmp options for chosen objects"),
      {list_option("objects", "object", "NAME",
                   "Only these objects and those below them; with --telegraf, the objects to poll"),
       flag("telegraf", "Print inputs.snmp options with numeric OIDs for the objects"),
       with_default(option("instance", "KEY", "Instance key of the printed options"),
                    "inputs.snmp"),
       path_list("files", "FILE",
                 "MIB files; names resolve across them and the SNMPv2-SMI roots")});
}

// Telegraf, logstash and hiera are built first because their arguments differ from the plain path
// form; the other imports are declared directly in the group.
CommandDecl import_decl() {
  // Not made with import_of_path, because the positional is called dir and --local has to stand
  // before the layer options.
  std::vector<ArgDecl> telegraf_args = {
      path_positional("dir", "DIR", "telegraf.conf or a directory of *.conf files"),
      path_option("local", "LOCAL",
                  "Side-by-side mode: the config directory that stays on the hosts; its input "
                  "plugins that the import also defines are reported")};
  for (auto& a : layer_options()) telegraf_args.push_back(std::move(a));
  // The argument list is moved into the command here and must not be used after this.
  CommandDecl telegraf =
      with_args(command("telegraf", "Turn a Telegraf config directory into layers"),
                std::move(telegraf_args));

  CommandDecl logstash =
      import_of_path("logstash", "Turn a Logstash pipeline config file or directory into layers",
                     "A pipeline config file, or a directory of them (one pipeline)");
  // Appended to the finished declaration, so it follows the shared layer options.
  logstash.args.push_back(flag("escapes", "The config is read with config.support_escapes: true"));

  // Four imports use this text. Each call takes its own copy, so it stays intact for the next.
  const std::string config = "A config file or a config directory";
  // Takes an owner and a prefix but no selector or precedence: the hierarchy's levels decide the
  // precedence bands, and --fact maps its variables to labels.
  CommandDecl hiera = with_args(
      command("hiera",
              "Turn a Hiera 5 hierarchy's telegraf::* data into Telegraf layers, a precedence "
              "band per level"),
      {path_positional("dir", "DIR",
                       "The directory with hiera.yaml (a Puppet environment or module)"),
       owner_option(),
       prefix_option("layers/hiera",
                     "Directory of the layers in the working copy, one subdirectory per level"),
       list_option("facts", "fact", "VAR=LABEL",
                   "The label a fact or variable of the hierarchy's paths corresponds to, e.g. "
                   "::datacenter=dc (repeatable)")});
  return group(
      "import", "Import existing agent configs into the working copy",
      {telegraf,
       import_of_path("vector", "Turn a Vector config file or config directory into layers",
                      config),
       logstash,
       import_of_path("alloy",
                      "Turn an Alloy config file, or a directory Alloy loads as one, into a layer",
                      config),
       hiera,
       import_of_path("filebeat",
                      "Turn filebeat.yml, or a directory of Filebeat instances of one host, into "
                      "an Elastic Agent layer with routes",
                      config),
       import_of_path("winlogbeat",
                      "Turn winlogbeat.yml, or a directory of Winlogbeat instances of one host, "
                      "into an Elastic Agent layer with routes",
                      config)});
}

// Both subcommands limit the kind to the same values but take it differently. Search has it as an
// option that defaults to telegraf, so "catalog search cpu" is enough; show needs it as the first
// positional, as in "catalog show telegraf inputs.cpu".
CommandDecl catalog_decl() {
  CommandDecl search =
      with_args(command("search", "Search plugins"),
                {positional("query", "QUERY", ""),
                 with_default(choice(option("kind", "KIND", ""), agent_kind_values()), "telegraf"),
                 option("version", "VERSION", "")});
  CommandDecl show = with_args(command("show", "A plugin: options, schema, sample and docs"),
                               {choice(positional("kind", "KIND", ""), agent_kind_values()),
                                positional("plugin", "PLUGIN", "SECTION.PLUGIN, e.g. inputs.cpu"),
                                option("version", "VERSION", "")});
  return group("catalog", "Plugins and options of the catalog", {search, show});
}

}  // namespace td::commands
