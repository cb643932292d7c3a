/*
 * Prints bytes as a quoted, escaped text and reads printed values back piece by piece. The
 * PrintedReader methods share a position, pos_, in text_. token, word, integer and text skip
 * leading white space, move past the item on success and put the position back on failure, so a
 * caller can try one form after another. escape does not restore it and relies on text, its caller
 * here, to do so. The escapes showText writes and those escape reads must stay in step, including
 * the empty "\&" separator.
 */
#include "qel/util/printed_value.hpp"

#include <array>

#include "qel/util_types.hpp"

namespace tavix::qel::util {

namespace {

// Names of the control characters 0 to 32 as text escapes use them; DEL (127) is apart.
constexpr std::array<std::string_view, 33> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT",  "LF",  "VT", "FF", "CR", "SO", "SI", "DLE",
    "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US", "SP"};
constexpr std::string_view kDelName = "DEL";
constexpr unsigned kDel = 127;
// The largest code a numeric escape may name.
constexpr std::uint32_t kMaxCode = 1114111;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctDigit(char c) { return c >= '0' && c <= '7'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character already accepted by isHexDigit; anything else gives a meaningless value.
unsigned digitValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '\'';
}
bool isDigitOfBase(char c, unsigned base) {
  switch (base) {
    case 8: return isOctDigit(c);
    case 16: return isHexDigit(c);
    default: return isDigit(c);
  }
}

// Texts hold bytes, so a code above 255 (only a numeric escape can name one) is stored as its
// UTF-8 encoding. The printer writes bytes, so everything it prints reads back byte for byte.
void appendCode(std::string& out, std::uint32_t code) {
  // Codes 128 to 255 stay one raw byte, since showText prints the byte 233 as "\233". UTF-8 starts
  // at 256: code 955 becomes CE BB.
  if (code < 0x100) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string showText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // After the last byte this is NUL, which is neither "H" nor a digit, so no separator is added
    // there.
    const char next = i + 1 < bytes.size() ? bytes[i + 1] : '\0';
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 7: out += "\\a"; continue;
      case 8: out += "\\b"; continue;
      case 9: out += "\\t"; continue;
      case 10: out += "\\n"; continue;
      case 11: out += "\\v"; continue;
      case 12: out += "\\f"; continue;
      case 13: out += "\\r"; continue;
      case 14:
        // "\SOH" would read as one character.
        out += next == 'H' ? "\\SO\\&" : "\\SO";
        continue;
      default: break;
    }
    if (c >= 32 && c < kDel) {
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += '\\';
      // The index is below 32 here; the last entry, SP, matters only when reading.
      out += kControlNames[c];
    } else if (c == kDel) {
      out += '\\';
      out += kDelName;
    } else {
      out += '\\';
      // The number is decimal, the base escape assumes when neither "o" nor "x" follows the
      // backslash.
      out += std::to_string(c);
      // A digit right after would extend the number.
      if (isDigit(next)) out += "\\&";
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// PrintedReader

std::size_t PrintedReader::spaceAt(std::size_t at) const {
  // Gives the byte length of the white space character at this place, or 0 if there is none. The
  // position may equal the text's size, which yields an empty view, but must not exceed it, or
  // substr throws.
  const std::string_view s = text_.substr(at);
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 < 0xC2 || s.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b0 == 0xC2) return b1 == 0xA0 ? 2 : 0;  // U+00A0
  if (s.size() < 3) return 0;
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;                                // U+1680
  if (b0 == 0xE2 && b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF ? 3 : 0;  // U+2000-200A, U+202F
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;                                // U+205F
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;                                // U+3000
  return 0;
}

void PrintedReader::skipSpace() {
  while (std::size_t n = spaceAt(pos_)) pos_ += n;
}

bool PrintedReader::token(char c) {
  const std::size_t start = pos_;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  // The skipped white space is given back too, so a failed attempt leaves no trace.
  pos_ = start;
  return false;
}

bool PrintedReader::word(std::string_view w) {
  const std::size_t start = pos_;
  skipSpace();
  if (text_.substr(pos_).starts_with(w)) {
    const std::size_t end = pos_ + w.size();
    // The word must end here: "Just" matches in "Just 1" but not in "Justice" or "Just'".
    if (end == text_.size() || !isWordChar(text_[end])) {
      pos_ = end;
      return true;
    }
  }
  pos_ = start;
  return false;
}

// Sign and magnitude are returned apart, so -9223372036854775808 can be read without signed
// overflow and the caller can check the range of its own type. After a failure neither output is
// meaningful.
bool PrintedReader::integer(bool& negative, std::uint64_t& magnitude) {
  const std::size_t start = pos_;
  skipSpace();
  negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
    // White space may stand between the minus sign and the digits, as in "- 5".
    skipSpace();
  }
  if (pos_ >= text_.size() || !isDigit(text_[pos_])) {
    pos_ = start;
    return false;
  }
  unsigned base = 10;
  // "0x" without a hex digit after it is the number 0 followed by "x".
  if (text_[pos_] == '0' && pos_ + 2 < text_.size()) {
    const char prefix = text_[pos_ + 1];
    if ((prefix == 'x' || prefix == 'X') && isHexDigit(text_[pos_ + 2])) {
      base = 16;
    } else if ((prefix == 'o' || prefix == 'O') && isOctDigit(text_[pos_ + 2])) {
      base = 8;
    }
    // Skips the prefix only once a digit of that base is known to follow, so the loop below reads
    // at least one digit.
    if (base != 10) pos_ += 2;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  bool overflow = false;
  magnitude = 0;
  for (; pos_ < text_.size() && isDigitOfBase(text_[pos_], base); ++pos_) {
    const unsigned d = digitValue(text_[pos_]);
    // Tests before multiplying, as the product itself could wrap. With magnitude
    // 1844674407370955161 in base 10, a next digit 5 just fits, while 6 lowers the limit to
    // 1844674407370955160 and counts as overflow.
    if (magnitude > (kMax - d) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + d;
  }
  if (overflow) {
    pos_ = start;
    return false;
  }
  // What follows the digits is not examined: "12ab" succeeds with 12 and leaves "ab" for the
  // caller.
  return true;
}

// Decoded text is appended to out, which is not cleared first and keeps what was added before a
// failure.
bool PrintedReader::text(std::string& out) {
  const std::size_t start = pos_;
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') {
    pos_ = start;
    return false;
  }
  ++pos_;
  for (;;) {
    // Everything up to the next quote or backslash stands for itself, raw line breaks included.
    const std::size_t special = text_.find_first_of("\"\\", pos_);
    if (special == std::string_view::npos) {
      pos_ = start;  // unterminated
      return false;
    }
    out.append(text_.substr(pos_, special - pos_));
    pos_ = special + 1;
    if (text_[special] == '"') return true;
    if (!escape(out)) {
      pos_ = start;
      return false;
    }
  }
}

// The escape after a backslash (already consumed).
bool PrintedReader::escape(std::string& out) {
  // On success the position is just past the escape and at most one character has been appended;
  // on failure it may have moved.
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  switch (c) {
    case 'a':
      out += '\a';
      ++pos_;
      return true;
    case 'b':
      out += '\b';
      ++pos_;
      return true;
    case 'f':
      out += '\f';
      ++pos_;
      return true;
    case 'n':
      out += '\n';
      ++pos_;
      return true;
    case 'r':
      out += '\r';
      ++pos_;
      return true;
    case 't':
      out += '\t';
      ++pos_;
      return true;
    case 'v':
      out += '\v';
      ++pos_;
      return true;
    case '"':
    case '\'':
    case '\\':
      out += c;
      ++pos_;
      return true;
    case '&': ++pos_; return true;  // stands for nothing; separates a number or SO from what follows
    default: break;
  }
  if (c == '^') {
    if (pos_ + 1 >= text_.size()) return false;
    const char ctl = text_[pos_ + 1];
    if (ctl < '@' || ctl > '_') return false;
    // "^@" gives 0, "^A" gives 1 and "^[" gives 27.
    out += static_cast<char>(ctl - '@');
    pos_ += 2;
    return true;
  }
  if (isDigit(c) || c == 'o' || c == 'x') {
    unsigned base = 10;
    if (c == 'o' || c == 'x') {
      base = c == 'o' ? 8 : 16;
      ++pos_;
    }
    // At least one digit must follow "\o" or "\x".
    if (pos_ >= text_.size() || !isDigitOfBase(text_[pos_], base)) return false;
    // All digits belong to the number ("\2331" is one character); too large a code is refused.
    std::uint32_t code = 0;
    bool tooLarge = false;
    for (; pos_ < text_.size() && isDigitOfBase(text_[pos_], base); ++pos_) {
      // Once the limit is passed the code no longer grows, so it cannot wrap back into range. The
      // largest step, 1114111 * 16 + 15, fits in 32 bits.
      if (!tooLarge) code = code * base + digitValue(text_[pos_]);
      if (code > kMaxCode) tooLarge = true;
    }
    if (tooLarge) return false;
    appendCode(out, code);
    return true;
  }
  if (std::size_t n = spaceAt(pos_)) {
    // A gap: white space between two backslashes stands for nothing.
    pos_ += n;
    skipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '\\') return false;
    ++pos_;
    return true;
  }
  // Control names, the longest that matches ("\SOH" is SOH, not SO and H).
  const std::string_view rest = text_.substr(pos_);
  std::size_t bestLength = 0;
  unsigned bestCode = 0;
  for (unsigned code = 0; code < kControlNames.size(); ++code) {
    const std::string_view name = kControlNames[code];
    // Comparing lengths makes the order of the table irrelevant. In "\SO\&H" only SO matches, and
    // the "\&" is read as the next escape.
    if (name.size() > bestLength && rest.starts_with(name)) {
      bestLength = name.size();
      bestCode = code;
    }
  }
  if (kDelName.size() > bestLength && rest.starts_with(kDelName)) {
    bestLength = kDelName.size();
    bestCode = kDel;
  }
  if (bestLength == 0) return false;
  out += static_cast<char>(bestCode);
  pos_ += bestLength;
  return true;
}

std::size_t PrintedReader::openParens() {
  std::size_t count = 0;
  while (token('(')) ++count;
  return count;
}

// The limit keeps the reader from taking parentheses that belong to an enclosing value: on "))"
// with most at 1, the second stays unread. A result below most tells the caller that some are
// missing.
std::size_t PrintedReader::closeParens(std::size_t most) {
  std::size_t count = 0;
  while (count < most && token(')')) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the templates

namespace printed_detail {

std::string argumentTypeName(std::string name) {
  // "Maybe Int" becomes "(Maybe Int)", while "Int" and names that already open with a bracket stay
  // as they are. An empty name has no space and returns before front() is reached.
  if (name.find(' ') == std::string::npos || name.front() == '(' || name.front() == '[') return name;
  return "(" + name + ")";
}

// Takes the sign and magnitude in the form integer delivers them.
void appendInteger(std::string& out, bool negative, std::uint64_t magnitude) {
  if (negative) out += '-';
  out += std::to_string(magnitude);
}

// Never returns. For type Int and the input x the message ends in: for type Maybe Int:
// ("x",Nothing)
void throwReadError(const std::string& typeName, std::string_view text) {
  throw InternalError("read_e error: for type Maybe " + argumentTypeName(typeName) + ": (" + showText(text) +
                      ",Nothing)");
}

}  // namespace printed_detail

}  // namespace tavix::qel::util
