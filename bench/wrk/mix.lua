-- A device session, repeated: open a fresh table, then three times (draw an
-- item id, add the item, attach an add-on), list the table, print the kitchen
-- ticket (the kitchen printer's port is NULL). Each thread walks its own
-- tables and ids (BENCH_ID_BASE plus two million per run, BENCH_RUN_NO, and one
-- million per thread; tables from BENCH_TABLE_BASE plus twenty thousand per run
-- and ten thousand per thread). Requests of one session may
-- travel on different connections of the thread, as a device's may. With
-- BENCH_KEYS=1 every write carries an Idempotency-Key of its own, as the web
-- app sends them.
local report = require "report"
done = report.done
setup = report.setup
local id_base = tonumber(os.getenv("BENCH_ID_BASE") or "10000000")
local table_base = tonumber(os.getenv("BENCH_TABLE_BASE") or "20000")
local run_no = tonumber(os.getenv("BENCH_RUN_NO") or "0")
local keyed = os.getenv("BENCH_KEYS") == "1"
local headers, json_headers
local sent = 0
-- The headers of one write: as given, or with a key no other request has.
local function write_headers(given)
  if not keyed then return given end
  sent = sent + 1
  local h = {}
  for k, v in pairs(given) do h[k] = v end
  h["Idempotency-Key"] = string.format("b%d-%d-%d", run_no, thread_no or 0, sent)
  return h
end
local step, mesa, next_id, item_id = 0, 0, 0, 0
init = function()
  headers = report.headers()
  json_headers = report.headers()
  json_headers["Content-Type"] = "application/json"
  next_id = id_base + run_no * 2000000 + (thread_no or 0) * 1000000
  mesa = table_base + run_no * 20000 + (thread_no or 0) * 10000
end
local item_format = '{"idlan":0,"codmesa":%d,"codgru":"0102","codpro":"001001",' ..
  '"nompro":"PIZZA ESPECIAL 1","qtdpro":1,"numfab":"F1","valbai":28.9,"valtot":28.9,' ..
  '"sitlan":"V","codven":"5","nomven":"ANA","unipro":"UN","preven":28.9,"id":%d,"obs":"","impresso":"N"}'
local addon_format = '{"id":%d,"iditemmesa":%d,"idest":0,"nompro":"BACON","idadicionalitem":1,' ..
  '"codmesa":%d,"valor":4}'
request = function()
  local s = step
  step = (step + 1) % 12
  if s == 0 then
    mesa = mesa + 1
    return wrk.format("GET", "/api/pedido/abrirmesa/" .. mesa .. "/5/ANA", write_headers(headers))
  elseif s == 10 then
    return wrk.format("GET", "/api/pedido/itensmesa/" .. mesa, headers)
  elseif s == 11 then
    return wrk.format("GET", "/api/pedido/imprimirpedidocozinha/" .. mesa, write_headers(headers))
  end
  local k = (s - 1) % 3
  if k == 0 then
    return wrk.format("GET", "/api/pedido/gerarid/MESAS_ITENS", write_headers(headers))
  elseif k == 1 then
    next_id = next_id + 1
    item_id = next_id
    return wrk.format("POST", "/api/pedido/additem", write_headers(json_headers),
                      string.format(item_format, mesa, item_id))
  else
    next_id = next_id + 1
    return wrk.format("POST", "/api/pedido/incluiradicional", write_headers(json_headers),
                      string.format(addon_format, next_id, item_id, mesa))
  end
end
