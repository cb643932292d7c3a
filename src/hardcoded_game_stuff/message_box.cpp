#include "hardcoded_game_stuff/message_box.hpp"

#include <optional>

namespace tavix::hardcoded_game_stuff {
namespace {

// Where the box goes, found in linear time. It is where the whole-page match of
//   ^(.+)(<marker>)(.+)(</body></html>)(.*)$
// (every character matching ".", leftmost-longest) puts the start of the second group: the first
// group is as long as it can be, so the marker is the last one that starts at position 1 or later
// and still leaves one character and then a page end after it.
std::optional<std::size_t> insertionPoint(std::string_view page) {
  const std::size_t end = page.rfind(kPageEnd);
  if (end == std::string_view::npos || end < kMainContentMarker.size() + 2) return std::nullopt;
  const std::size_t latestStart = end - kMainContentMarker.size() - 1;
  const std::size_t marker = page.rfind(kMainContentMarker, latestStart);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  return marker;
}

}  // namespace

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
  std::string result;
  const std::optional<std::size_t> point = insertionPoint(page);
  if (point) {
    constexpr std::string_view open = "<center><table width=95%><tr><td><pre style=\"color: ";
    constexpr std::string_view close = "</pre></td></tr></table></center><br>";
    result.reserve(page.size() + open.size() + colour.size() + 2 + message.size() + close.size());
    result.append(page.substr(0, *point));
    result.append(open).append(colour).append("\">").append(message).append(close);
    result.append(page.substr(*point));
  } else {
    constexpr std::string_view open = "<pre style=\"color: ";
    constexpr std::string_view close = "</pre>";
    result.reserve(page.size() + open.size() + colour.size() + 2 + message.size() + close.size());
    result.append(open).append(colour).append("\">").append(message).append(close);
    result.append(page);
  }
  return result;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

}  // namespace tavix::hardcoded_game_stuff
