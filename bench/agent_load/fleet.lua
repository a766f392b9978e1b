-- Shared by the wrk scripts of the agent load benchmark: the fleet file
-- (AGENT_LOAD_AGENTS, "credential hash" per line) and the rotation through
-- it. Each wrk thread starts at its own place in the list, so the threads
-- together keep every agent in turn.

fleet = {}

function fleet.load()
  local agents = {}
  for line in io.lines(os.getenv("AGENT_LOAD_AGENTS")) do
    local credential, hash = line:match("^(%S+) (%S+)$")
    if credential then agents[#agents + 1] = { credential = credential, hash = hash } end
  end
  assert(#agents > 0, "no agents in " .. tostring(os.getenv("AGENT_LOAD_AGENTS")))
  return agents
end

local threads = {}
function setup(thread)
  thread:set("thread_index", #threads)
  threads[#threads + 1] = thread
end

-- Answers other than 2xx by status, so that a run says what went wrong.
local refused, refused_text = {}, ""
function response(status, headers, body)
  if status < 300 then return end
  if not refused[status] then wrk.thread:set("sample", status .. " " .. body:sub(1, 200)) end
  refused[status] = (refused[status] or 0) + 1
  local parts = {}
  for code, count in pairs(refused) do parts[#parts + 1] = code .. "=" .. count end
  refused_text = table.concat(parts, " ")
  wrk.thread:set("refused", refused_text)
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for code, count in string.gmatch(thread:get("refused") or "", "(%d+)=(%d+)") do
      total[code] = (total[code] or 0) + tonumber(count)
    end
  end
  for _, thread in ipairs(threads) do
    local sample = thread:get("sample")
    if sample then io.write("Refused sample: " .. sample:gsub("\n", " ") .. "\n") end
  end
  local parts = {}
  for code, count in pairs(total) do parts[#parts + 1] = code .. ": " .. count end
  table.sort(parts)
  if #parts > 0 then io.write("Refused: " .. table.concat(parts, ", ") .. "\n") end
end

-- The rotation of one thread: a function giving the next agent each call.
function fleet.rotation(agents)
  local n = #agents
  local i = ((thread_index or 0) * 7919) % n
  return function()
    i = i % n + 1
    return agents[i], i
  end
end
