/*
 * Makes bytes valid UTF-8 on both sides of the JSON library, which refuses anything else. Reading
 * repairs the whole text before it is parsed. Writing first tries the value as it is and only
 * after a type_error repairs a deep copy, string by string. Both paths rest on wellFormedLength,
 * which decides what counts as a sequence.
 */
#include "qel/util/json.hpp"

#include <cstdint>

namespace tavix::qel::util {

namespace {

// Length of the well-formed UTF-8 sequence starting at `at`, 0 when the byte there starts none.
std::size_t wellFormedLength(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end counts as malformed, and the check keeps the reads below in
  // range.
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = wellFormedLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Json withValidStrings(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return validUtf8(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& element : value) out.push_back(withValidStrings(element));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      // Keys are repaired too, so two can become equal: the byte E9 and the bytes C3 A9 both give
      // C3 A9, and the later member's value then replaces the earlier one.
      for (const auto& [key, member] : value.items()) out[validUtf8(key)] = withValidStrings(member);
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = wellFormedLength(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      auto b = static_cast<unsigned char>(bytes[i]);
      // Only bytes from 128 up get here, so two bytes are enough: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      // Advancing by one byte lets the following bytes be judged afresh: in E2 41 the 41 is still
      // kept as "A".
      ++i;
    }
  }
  return out;
}

Json parseJson(std::string_view text) {
  if (isValidUtf8(text)) return Json::parse(text);
  return Json::parse(validUtf8(text));
}

std::string dumpJson(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::type_error&) {
    // A string held bytes that are not UTF-8; rare, so the copy is made only then.
    return withValidStrings(value).dump();
  }
}

}  // namespace tavix::qel::util
