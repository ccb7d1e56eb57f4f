-- wrk against an HTTP proxy: every request names its absolute URL (the
-- script's first argument) and asks for "Connection: close", so each
-- request costs the proxy a new connection, a rule decision and a new
-- server connection.
local url

function init(args)
  url = args[1]
end

function request()
  return wrk.format("GET", url, { ["Host"] = url:match("^%a+://([^/]+)"), ["Connection"] = "close" })
end
