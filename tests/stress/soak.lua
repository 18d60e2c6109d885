-- Soak load for tests/stress: one item added in four requests (unique ids per
-- thread) to tables 7 to 12, the rest read the items of tables 1 to 6, which
-- nobody writes to: the answers keep their size, so memory may settle. With STRESS_COOKIES=1 each thread
-- keeps the session cookie it is given, as a device does; without, every
-- request logs in afresh and starts a new session.
local threads = {}
local counter = 0

setup = function(thread)
  counter = counter + 1
  thread:set("thread_no", counter)
  table.insert(threads, thread)
end

local auth = os.getenv("STRESS_AUTH")
local base = tonumber(os.getenv("STRESS_ID_BASE") or "100000000")
local keep_cookie = os.getenv("STRESS_COOKIES") == "1"
local headers = {}
local next_id
local n = 0

init = function()
  headers["Authorization"] = auth
  headers["Content-Type"] = "application/json"
  next_id = base + (thread_no or 0) * 10000000
end

local body = '{"id":%d,"codmesa":%d,"codgru":"0001","codpro":"000010","nompro":"SOAK","qtdpro":1,' ..
  '"numfab":"","valbai":2,"valtot":2,"codven":"005","nomven":"ANA","unipro":"UN","preven":1,"obs":""}'

request = function()
  n = n + 1
  if n % 4 == 0 then
    next_id = next_id + 1
    return wrk.format("POST", "/api/pedido/additem", headers, string.format(body, next_id, next_id % 6 + 7))
  end
  return wrk.format("GET", "/api/pedido/itensmesa/" .. (n % 6 + 1), headers)
end

response = function(status, hdrs, body)
  if keep_cookie then
    local c = hdrs["Set-Cookie"] or hdrs["set-cookie"]
    if c then
      local id = c:match("dtsessionid=([^;]+)")
      if id and not id:find("invalid") then headers["Cookie"] = "dtsessionid=" .. id end
    end
  end
end
