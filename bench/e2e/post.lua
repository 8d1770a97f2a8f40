-- wrk script: POSTs the file named by BENCH_BODY, unchanged, on every request.
local path = os.getenv("BENCH_BODY")
assert(path, "BENCH_BODY must name the body file")
local file = assert(io.open(path, "rb"))
wrk.body = file:read("*a")
file:close()
wrk.method = "POST"
wrk.headers["Content-Type"] = os.getenv("BENCH_CONTENT_TYPE") or "application/json"
