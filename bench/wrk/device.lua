-- The device mix (mix.lua) as devices send it through a load balancer: run
-- with as many wrk threads as connections, so each connection is one device
-- with its own cookies. A device sends its Basic credentials (BENCH_BASIC,
-- "Basic ...") until it holds the session cookie "dtsessionid" and, when
-- BENCH_LB=1, the balancer's "dzlb"; from then on it sends only the cookies,
-- so every request of the connection goes to the instance that knows its
-- session. A 401 drops the session cookie and logs in again.
--
-- wrk hands a response's headers over as a table, one value per name, so of
-- two Set-Cookie headers in one answer only one is seen: the next request,
-- still with Basic, brings the other.
--
-- Writes the mix answers 200 to but refuses ({"mensagem":"ERRO"}) are counted
-- and printed at the end as "DEVICE refused=N logins=N".
local report = require "report"
require "mix"

local basic = os.getenv("BENCH_BASIC") or ""
local balanced = os.getenv("BENCH_LB") == "1"
local session, affinity
local last_write = false
-- Globals, so that done() can read them from each thread.
refused, logins = 0, 0

local format = wrk.format
wrk.format = function(method, path, headers, body)
  local h = {}
  for k, v in pairs(headers or {}) do h[k] = v end
  local cookies = {}
  if session then cookies[#cookies + 1] = session end
  if affinity then cookies[#cookies + 1] = affinity end
  if #cookies > 0 then h["Cookie"] = table.concat(cookies, "; ") end
  if not session or (balanced and not affinity) then
    h["Authorization"] = basic
    logins = logins + 1
  end
  last_write = method == "POST"
  return format(method, path, h, body)
end

response = function(status, headers, body)
  if status == 401 then
    session = nil
    return
  end
  local set = headers["Set-Cookie"] or headers["set-cookie"]
  if set then
    local s = set:match("^(dtsessionid=[^;]*)")
    if s and not s:find("invalid") then session = s end
    local a = set:match("^(dzlb=[^;]*)")
    if a then affinity = a end
  end
  if last_write and status == 200 and not body:find("SUCESSO", 1, true) then
    refused = refused + 1
  end
end

local threads = {}
setup = function(thread)
  report.setup(thread)
  threads[#threads + 1] = thread
end

done = function(summary, latency, requests)
  report.done(summary, latency, requests)
  local r, l = 0, 0
  for _, t in ipairs(threads) do
    r = r + (t:get("refused") or 0)
    l = l + (t:get("logins") or 0)
  end
  io.write(string.format("DEVICE refused=%d logins=%d\n", r, l))
end

