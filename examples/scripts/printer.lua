-- Produces the answer the browser gets. Marks each game page with a small banner right after its
-- <body> tag; everything else (the game's scripts, style sheets, images, JSON, page fragments, an
-- empty answer) is returned exactly as it came.
local mark = '<div id="tavix-mark" style="background: #ffd; font: 11px sans-serif">tavix</div>'

-- Where the page's <body ...> tag ends, or nil. Only a text that starts with a tag (after a
-- byte-order mark and blanks) counts as a page: a script or JSON may hold "<body>" in a string.
local function body_tag_end(text)
  if not text:find("^\239?\187?\191?%s*<") then return nil end
  local _, at = text:find("<[Bb][Oo][Dd][Yy][%s/>]")
  if not at then return nil end
  at = at - 1
  repeat
    -- The next ">" ends the tag, unless a quoted attribute value holds it.
    at = text:find("[>\"']", at + 1)
    if at and text:sub(at, at) ~= ">" then at = text:find(text:sub(at, at), at + 1, true) end
    if not at then return nil end
  until text:sub(at, at) == ">"
  return at
end

return function(input)
  local text = input.text
  local at = body_tag_end(text)
  if not at then return text end
  return text:sub(1, at) .. mark .. text:sub(at + 1)
end
