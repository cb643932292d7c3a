// JSON text to values and back, on nlohmann's ordered_json (member order kept; any value at the top
// level). The one place that decides what happens to bytes that are not valid UTF-8: they never make a
// read or a write fail. Each byte that is not part of a well-formed UTF-8 sequence stands for the
// Latin-1 character of the same code (U+0080-U+00FF) and is written as that character's UTF-8 form;
// well-formed UTF-8 passes unchanged. So a text in a legacy single-byte encoding keeps its characters.
#pragma once

#include <string>
#include <string_view>

#include "qel/util_types.hpp"

namespace tavix::qel::util {

// The bytes with every byte outside a well-formed UTF-8 sequence replaced as described above. Returns
// the input unchanged (one copy) when it is valid UTF-8.
std::string validUtf8(std::string_view bytes);

// Reads one JSON value; throws Json::parse_error (a std::exception) for text that is not JSON.
Json parseJson(std::string_view text);

// The compact form: no white space between tokens; integers without fraction or exponent.
std::string dumpJson(const Json& value);

}  // namespace tavix::qel::util
