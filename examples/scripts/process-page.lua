-- Runs over every page fetched from the game server; returns the page to keep.
return function(input)
  return input.text
end
