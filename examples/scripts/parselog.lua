-- Parses one ascension log for /custom-logs: lists every page load with its path and parameters,
-- names the log's character from the game status recorded with the pages, and returns the list
-- (uploaded as JSON). Without a status in the log there is nothing to upload.

-- The log server files your uploads under this key (only its MD5 digest leaves this machine).
local secret_key = "change me"

local pages = {}
local player_id, name, ascension

for _, row in ipairs(get_log_lines()) do
  -- The game's whole /api.php answer after the page; the character's status is its "status" member.
  local status_text = get_line_text(row, "statusafter")
  local status = status_text and json_to_table(status_text).status
  if type(status) == "table" then
    player_id = tonumber(status.playerid) or player_id
    name = status.name or name
    if status.ascensions then ascension = tonumber(status.ascensions) + 1 end
  end
  table.insert(pages, {
    time = get_line_text(row, "time"),
    path = get_url_path(get_line_text(row, "requestedurl") or "") or "",
    params = get_line_allparams(row) or {},
  })
end

if player_id and name and ascension then
  set_log_info(player_id, name, ascension, secret_key)
end

return { pages = pages, count = #pages }
