-- Runs over each page while the character's state is loaded; returns the page to show.
return function(input)
  return input.text
end
