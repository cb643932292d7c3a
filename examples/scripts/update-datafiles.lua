-- Runs once after each download of the data files into cache/files/ and writes the three files that
-- get_recipes, get_fallback_choicespoilers and get_pulverize_groups read from cache/data/:
--   recipes           concoctions.txt, unchanged;
--   choice-spoilers   from the lines of the user script 67792.user.js that look like
--                       5: ["first spoiler", "second spoiler"],
--                     (choice number, colon, a bracketed list of quoted texts);
--   pulverize-groups  from the lines of zapgroups.txt: a label, a tab, then item numbers separated by
--                     commas ("#" starts a comment line).
-- Both lists are written in the printed form the readers take. An error here makes the whole update
-- count as failed, so that it is tried again two hours later.

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function write(path, text)
  local f = assert(io.open(path, "wb"))
  assert(f:write(text))
  assert(f:close())
end

local function lines(text)
  local result = {}
  for line in (text .. "\n"):gmatch("([^\n]*)\n") do
    result[#result + 1] = (line:gsub("\r$", ""))
  end
  return result
end

-- The printed form of a text: quoted, with a backslash before quotes and backslashes, and every
-- other byte outside printable ASCII as its decimal code ("\&" ends the number).
local function show_text(s)
  return '"' .. s:gsub('[%c"\\\128-\255]', function(c)
    if c == '"' or c == "\\" then return "\\" .. c end
    return "\\" .. c:byte() .. "\\&"
  end) .. '"'
end

local function show_list(items, show)
  local shown = {}
  for i, item in ipairs(items) do shown[i] = show(item) end
  return "[" .. table.concat(shown, ",") .. "]"
end

local function show_pair(a, b) return "(" .. a .. "," .. b .. ")" end

-- Choice spoilers: each entry is a list of (name, value) texts; the spoilers value is itself the
-- printed list of the spoiler texts.
local entries = {}
for _, line in ipairs(lines(read("cache/files/67792.user.js"))) do
  local number, list = line:match('^%s*(%-?%d+)%s*:%s*%[(.*)%]')
  if number then
    local spoilers = {}
    for text in list:gmatch('"([^"]*)"') do spoilers[#spoilers + 1] = text end
    entries[#entries + 1] = show_list({
      show_pair(show_text("choice number"), show_text(number)),
      show_pair(show_text("spoilers"), show_text(show_list(spoilers, show_text))),
    }, function(x) return x end)
  end
end

-- Pulverize groups: (label, [item numbers]).
local groups = {}
for _, line in ipairs(lines(read("cache/files/zapgroups.txt"))) do
  local label, numbers = line:match("^([^#\t][^\t]*)\t(.*)$")
  if label then
    local items = {}
    for n in numbers:gmatch("%-?%d+") do items[#items + 1] = n end
    groups[#groups + 1] = show_pair(show_text(label), "[" .. table.concat(items, ",") .. "]")
  end
end

write("cache/data/recipes", read("cache/files/concoctions.txt"))
write("cache/data/choice-spoilers", "[" .. table.concat(entries, ",") .. "]")
write("cache/data/pulverize-groups", "[" .. table.concat(groups, ",") .. "]")
