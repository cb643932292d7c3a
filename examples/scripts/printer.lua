-- Produces the page the browser gets. Marks it visibly: a small banner right after the <body> tag
-- (at the very start when the page has none).
local mark = '<div id="tavix-mark" style="background: #ffd; font: 11px sans-serif">tavix</div>'

return function(input)
  local text = input.text
  local _, bodyEnd = string.find(text, "<[Bb][Oo][Dd][Yy][^>]*>")
  if bodyEnd then
    return string.sub(text, 1, bodyEnd) .. mark .. string.sub(text, bodyEnd + 1)
  end
  return mark .. text
end
