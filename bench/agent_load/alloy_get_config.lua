-- Alloy's remotecfg client polling GetConfig (Connect protocol, binary
-- codec) with the hash of the configuration it runs: its attributes, the
-- hash, an APPLIED status and its effective configuration.
package.path = os.getenv("AGENT_LOAD_DIR") .. "/?.lua;" .. package.path
require("fleet")

local function varint(v)
  local out = {}
  while v >= 0x80 do
    out[#out + 1] = string.char(v % 0x80 + 0x80)
    v = math.floor(v / 0x80)
  end
  out[#out + 1] = string.char(v)
  return table.concat(out)
end

local function bytes_field(number, value)
  return varint(number * 8 + 2) .. varint(#value) .. value
end

local function attribute(key, value)
  return bytes_field(2, bytes_field(1, key) .. bytes_field(2, value))
end

-- What Alloy reports as loaded: one "main" source; its size, not its text,
-- is what the server's decoder sees.
local effective = bytes_field(6, bytes_field(1, bytes_field(1, bytes_field(1, "main") ..
  bytes_field(2, bytes_field(1, string.rep("// loaded configuration\n", 80))))))
local applied = bytes_field(5, varint(1 * 8 + 0) .. varint(1))

local requests, n, i = {}, 0, 0

function init(args)
  for index, agent in ipairs(fleet.load()) do
    local body = bytes_field(1, "load-alloy-" .. index) ..
      attribute("collector.version", "v1.5.1") .. attribute("collector.os", "linux") ..
      bytes_field(3, agent.hash) .. applied .. effective
    requests[#requests + 1] = wrk.format("POST",
      "/agent/v1/alloy/collector.v1.CollectorService/GetConfig",
      { ["Authorization"] = "Bearer " .. agent.credential,
        ["Content-Type"] = "application/proto" }, body)
  end
  n = #requests
  i = ((thread_index or 0) * 7919) % n
end

function request()
  i = i % n + 1
  return requests[i]
end
