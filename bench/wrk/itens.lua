-- GET /api/pedido/itensmesa/N for a random open table N in
-- [BENCH_TABLE_MIN, BENCH_TABLE_MAX]; BENCH_GZIP=1 asks for gzip.
local report = require "report"
done = report.done
local lo = tonumber(os.getenv("BENCH_TABLE_MIN") or "101")
local hi = tonumber(os.getenv("BENCH_TABLE_MAX") or lo)
local headers
init = function()
  headers = report.headers()
  math.randomseed(os.time() + (thread_no or 0))
end
setup = report.setup
request = function()
  return wrk.format("GET", "/api/pedido/itensmesa/" .. math.random(lo, hi), headers)
end
