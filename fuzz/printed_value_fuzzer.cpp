// Feeds arbitrary text to the printed-value reader as each of the types the program reads back from
// its files, script fields and the game server's copy of the state (integers, texts, text lists, form
// fields, state maps, update stamps). The first byte chooses the type, the rest is the text.
// Whatever it reads must print and read back to the same value; any bytes as a text must too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardcoded_game_stuff/data_files.hpp"
#include "qel/util/printed_value.hpp"

using tavix::qel::util::readMaybe;
using tavix::qel::util::showText;
using tavix::qel::util::showValue;

namespace {

template <class T>
void roundTrip(std::string_view text) {
  const std::optional<T> value = readMaybe<T>(text);
  if (!value) return;
  const std::string printed = showValue(*value);
  const std::optional<T> again = readMaybe<T>(printed);
  if (!again || showValue(*again) != printed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      roundTrip<std::int64_t>(text);
      break;
    case 1:
      roundTrip<std::string>(text);
      break;
    case 2:
      roundTrip<std::vector<std::string>>(text);
      break;
    case 3:
      roundTrip<std::vector<std::pair<std::string, std::string>>>(text);
      break;
    case 4:
      roundTrip<std::map<std::string, std::string>>(text);
      break;
    case 5:
      roundTrip<std::optional<std::string>>(text);
      break;
    case 6:
      roundTrip<tavix::hardcoded_game_stuff::Stamp>(text);
      break;
    default: {
      // Any bytes at all, printed as a text, read back as the same bytes.
      const std::optional<std::string> back = readMaybe<std::string>(showText(text));
      if (!back || *back != text) std::abort();
      break;
    }
  }
  return 0;
}
