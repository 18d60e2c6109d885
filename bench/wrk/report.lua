-- Shared by every scenario: one machine-readable line at the end of a run.
-- Loaded with require "report" (bench/run puts bench/wrk on LUA_PATH).
local report = {}

function report.done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d bytes=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end

-- The session cookie bench/run logged in with, on every request; with
-- --basic, the Basic credential instead, as the web app sends it.
function report.headers()
  local h = {}
  local basic = os.getenv("BENCH_BASIC")
  local cookie = os.getenv("BENCH_COOKIE")
  if basic and basic ~= "" then
    h["Authorization"] = basic
  elseif cookie and cookie ~= "" then
    h["Cookie"] = cookie
  end
  if os.getenv("BENCH_GZIP") == "1" then h["Accept-Encoding"] = "gzip" end
  return h
end

-- Threads number themselves, so each draws row ids from its own range.
local counter = 0
function report.setup(thread)
  thread:set("thread_no", counter)
  counter = counter + 1
end

return report
