/*
 * Switches the current context or lists the contexts, working on the configuration file without
 * any request to a server. The file is loaded first in either case, and only the switch writes it
 * back.
 */
#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/client/client_io.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

CommandResult<> run_context_command(const Matches& matches, ClientIo& io, const ClientEnv& env,
                                    bool json) {
  auto config = load_client_config(env.config_path);
  if (!config) return std::unexpected(config.error());
  if (matches.sub_name == "use") {
    // A missing name becomes an empty one and goes through the same lookup as any other.
    const std::string name = matches.sub->value("name").value_or("");
    if (!config->contexts.contains(name)) return std::unexpected(no_context_error(name));
    config->current = name;
    // Saving comes before the message, so a failed write is never announced as a switch.
    if (auto saved = save_client_config(*config, env.config_path); !saved) return saved;
    return io.output->write(fmt::format("using context {}\n", name));
  }
  // A subcommand other than "use" ends up here and is treated as a listing. Both forms pick out
  // name and server, which keeps tokens off the screen.
  if (json) {
    boost::json::array list;
    for (const auto& [name, ctx] : config->contexts)
      list.push_back(boost::json::object{
          {"name", name}, {"server", ctx.server}, {"current", config->current == name}});
    return io.output->write(pretty_json_text(list));
  }
  std::vector<TableRow> rows;
  for (const auto& [name, ctx] : config->contexts)
    rows.push_back({config->current == name ? "*" : "", name, ctx.server});
  return io.output->write(render_table({"CURRENT", "NAME", "SERVER"}, rows));
}

}  // namespace td::commands
