-- Runs before a chat line is sent. The empty text sends the line unchanged; "//tavix:sendgraf:"
-- followed by a text sends that text instead; anything else is answered to the browser unsent.
return function(input)
  return ""
end
