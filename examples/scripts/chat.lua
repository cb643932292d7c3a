-- Runs over the game's answer to each chat poll; returns the answer the browser gets.
return function(input)
  return input.text
end
