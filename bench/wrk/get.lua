-- GET of one fixed path (BENCH_PATH): the index page, or a static file on nginx.
local report = require "report"
done = report.done
local path = os.getenv("BENCH_PATH") or "/api"
local req
init = function() req = wrk.format("GET", path, report.headers()) end
request = function() return req end
