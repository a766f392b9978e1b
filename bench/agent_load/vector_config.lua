-- Vector's HTTP configuration provider polling /agent/v1/vector/config with
-- its bearer credential (it sends nothing else that the server reads).
package.path = os.getenv("AGENT_LOAD_DIR") .. "/?.lua;" .. package.path
require("fleet")

local requests, n, i = {}, 0, 0

function init(args)
  for _, agent in ipairs(fleet.load()) do
    requests[#requests + 1] = wrk.format("GET", "/agent/v1/vector/config",
      { ["Authorization"] = "Bearer " .. agent.credential })
  end
  n = #requests
  i = ((thread_index or 0) * 7919) % n
end

function request()
  i = i % n + 1
  return requests[i]
end
