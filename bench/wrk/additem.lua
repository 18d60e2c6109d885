-- POST /api/pedido/additem: one item for a random open table in
-- [BENCH_TABLE_MIN, BENCH_TABLE_MAX]. Row ids are unique over the run:
-- BENCH_ID_BASE plus two million per run (BENCH_RUN_NO, 0 for the warm-up)
-- and one million per thread.
local report = require "report"
done = report.done
setup = report.setup
local lo = tonumber(os.getenv("BENCH_TABLE_MIN") or "101")
local hi = tonumber(os.getenv("BENCH_TABLE_MAX") or lo)
local base = tonumber(os.getenv("BENCH_ID_BASE") or "10000000")
local run_no = tonumber(os.getenv("BENCH_RUN_NO") or "0")
local headers
local next_id
init = function()
  headers = report.headers()
  headers["Content-Type"] = "application/json"
  next_id = base + run_no * 2000000 + (thread_no or 0) * 1000000
  math.randomseed(os.time() + (thread_no or 0))
end
local body_format = '{"idlan":0,"codmesa":%d,"codgru":"0102","codpro":"001001",' ..
  '"nompro":"PIZZA ESPECIAL 1","qtdpro":2,"numfab":"F1","valbai":28.9,"valtot":57.8,' ..
  '"sitlan":"V","codven":"5","nomven":"ANA","unipro":"UN","databe":"2024-05-17T12:30:00.000Z",' ..
  '"preven":28.9,"id":%d,"obs":"SEM CEBOLA","impresso":"N"}'
request = function()
  next_id = next_id + 1
  return wrk.format("POST", "/api/pedido/additem", headers,
                    string.format(body_format, math.random(lo, hi), next_id))
end
