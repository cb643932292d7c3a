-- Runs after a chat line was sent, with the game's answer; its result is not used.
return function(input)
end
