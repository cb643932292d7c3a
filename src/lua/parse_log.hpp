// The log parser's run: scripts/parselog.lua in a Lua state of its own, with the standard libraries
// and six host functions that read table pageloads of one log database (get_log_lines, get_line_text,
// get_line_allparams), take URLs and JSON apart (get_url_path, json_to_table) and record whose log it
// is (set_log_info). The ascension-log page receives it as its LogParser.
#pragma once

#include "ascension_log/ascension_log.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::lua {

// Runs the script once over the open database and closes its state. The script's last value becomes
// the JSON text; a failing script prints its console lines and gives the empty text with whatever it
// declared. An unreadable script raises its file error; a last value without a JSON form raises the
// conversion's LuaError.
ascension_log::ParseLogResult runParseLogScript(qel::util::Database& db);

}  // namespace tavix::lua
