-- Vector's module-owned heartbeat sink: one JSON array of internal metrics
-- per beat (build_info, uptime_seconds, component_errors_total), the hash
-- of the configuration it runs in X-Taldrin-Artifact. The uptime grows
-- with every beat of an agent, as it does on a running Vector.
package.path = os.getenv("AGENT_LOAD_DIR") .. "/?.lua;" .. package.path
require("fleet")

local agents, next_agent
local beats = {}

local template = '[{"name":"build_info","namespace":"vector","tags":{"host":"%s",' ..
  '"version":"0.46.1","revision":"abc1234 2025-04-01","arch":"x86_64"},"gauge":{"value":1}},' ..
  '{"name":"uptime_seconds","namespace":"vector","tags":{"host":"%s"},"gauge":{"value":%d}},' ..
  '{"name":"component_errors_total","namespace":"vector","tags":{"host":"%s",' ..
  '"component_id":"host_logs","component_kind":"source","component_type":"journald"},' ..
  '"counter":{"value":0}},' ..
  '{"name":"component_errors_total","namespace":"vector","tags":{"host":"%s",' ..
  '"component_id":"taldrin_heartbeat","component_kind":"sink","component_type":"http"},' ..
  '"counter":{"value":0}}]'

function init(args)
  agents = fleet.load()
  next_agent = fleet.rotation(agents)
end

function request()
  local agent, index = next_agent()
  local beat = (beats[index] or 0) + 1
  beats[index] = beat
  local host = "load-vector-" .. index
  local body = string.format(template, host, host, 15 * beat + (thread_index or 0), host, host)
  return wrk.format("POST", "/agent/v1/vector/heartbeat", {
    ["Authorization"] = "Bearer " .. agent.credential,
    ["Content-Type"] = "application/json",
    ["User-Agent"] = "Vector/0.46.1 (x86_64-unknown-linux-gnu abc1234 2025-04-01)",
    ["X-Taldrin-Artifact"] = agent.hash,
  }, body)
end
