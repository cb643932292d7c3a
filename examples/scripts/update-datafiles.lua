-- Runs once after the data files were downloaded to cache/files/; writes the files the host
-- functions read from cache/data/: recipes (any text), choice-spoilers and pulverize-groups (each a
-- printed list; an empty list is "[]").
local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end

write("cache/data/recipes", read("cache/files/concoctions.txt") or "")
write("cache/data/choice-spoilers", "[]")
write("cache/data/pulverize-groups", "[]")
