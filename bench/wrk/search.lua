-- GET /api/produtos/listarprodutos/NAME/1/1 with NAME one of the enciphered
-- search texts in BENCH_NAMES (blank-separated), chosen at random.
local report = require "report"
done = report.done
local names = {}
for n in string.gmatch(os.getenv("BENCH_NAMES") or "", "%S+") do names[#names + 1] = n end
local headers
init = function()
  headers = report.headers()
  math.randomseed(os.time() + (thread_no or 0))
end
setup = report.setup
request = function()
  return wrk.format("GET", "/api/produtos/listarprodutos/" .. names[math.random(#names)] .. "/1/1", headers)
end
