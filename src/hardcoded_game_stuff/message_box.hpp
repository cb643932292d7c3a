// The coloured message box put into a game page: above the page's main content table when the page
// has the game's usual layout, at the very top otherwise. Pages are bytes, one byte per character.
#pragma once

#include <string>
#include <string_view>

namespace tavix::hardcoded_game_stuff {

// The start of the game's main content table.
inline constexpr std::string_view kMainContentMarker = "<div style='overflow: auto'><center><table";
inline constexpr std::string_view kPageEnd = "</body></html>";

// The page with the box (colour and message inserted as given, unescaped) and "<br>" right before the
// last main-content marker that has at least one character before it and, after it, at least one
// character and then "</body></html>"; without such a marker, the plain box at the very start.
std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page);

// add_message_to_page in red.
std::string add_error_message_to_page(std::string_view message, std::string_view page);

}  // namespace tavix::hardcoded_game_stuff
