-- Pass-through intercept: loads the page the browser asked for through the page stage (so
-- process-page.lua runs over it and the load is logged) and returns its text and final URL.
return function(input)
  -- The request's query pairs, then its form fields, as a list of {key=..., value=...}.
  local params = parse_request_param_string(input.raw_input_params)
  if input.request_type == "POST" then
    -- A POST carries the query pairs in its form body too: the page functions take no query in the URL.
    return raw_submit_page("POST", input.requestpath, params)
  elseif input.requestquery ~= "" then
    return raw_submit_page("GET", input.requestpath, params)
  else
    return raw_submit_page("GET", input.requestpath)
  end
end
