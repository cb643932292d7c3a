#include "qel/util/util.hpp"

#include <openssl/evp.h>
#include <regex.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tavix::qel::util {

Uri mkUri(std::string_view text) { return Uri::parse(text); }

// ---------------------------------------------------------------------------------------------
// Form data

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a blank, then "%XX" the byte XX. One pass gives the same result: a decoded byte is
// never looked at again, and a "+" is never a hex digit.
std::string decodeFormComponent(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

FormFields decodeFormData(std::string_view text) {
  FormFields fields;
  if (text.empty()) return fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t amp = text.find('&', start);
    const std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? text.size() - start : amp - start);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      fields.emplace_back(decodeFormComponent(piece), std::string());
    else
      fields.emplace_back(decodeFormComponent(piece.substr(0, eq)), decodeFormComponent(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

std::optional<FormFields> uriParams(const Uri& uri) {
  const std::string& query = uri.query();
  if (query.empty() || query.front() != '?') return std::nullopt;
  return decodeFormData(std::string_view(query).substr(1));
}

// ---------------------------------------------------------------------------------------------
// MD5

std::string md5Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

struct Regex::Compiled {
  regex_t regex{};
  bool compiled = false;
  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (compiled) regfree(&regex);
  }
};

Regex::Regex(std::string_view pattern, RegexMode mode) {
  // regcomp reads a C string: a NUL inside the pattern would silently cut it short.
  if (pattern.find('\0') != std::string_view::npos)
    throw std::invalid_argument("regular expression contains a NUL byte");
  const std::string patternText(pattern);
  int flags = REG_EXTENDED;
  if (mode == RegexMode::NewlineSensitive) flags |= REG_NEWLINE;
  auto compiled = std::make_shared<Compiled>();
  const int rc = regcomp(&compiled->regex, patternText.c_str(), flags);
  compiled->compiled = rc == 0;
  if (rc != 0) {
    std::array<char, 256> message{};
    regerror(rc, &compiled->regex, message.data(), message.size());
    throw std::invalid_argument("regular expression " + patternText + ": " + message.data());
  }
  compiled_ = std::move(compiled);
}

RegexMatches Regex::allGroups(std::string_view text) const {
  const regex_t& re = compiled_->regex;
  const std::size_t groupCount = re.re_nsub;
  std::vector<regmatch_t> slots(groupCount + 1);
  RegexMatches matches;
  // REG_STARTEND bounds the search by offsets into the whole text: embedded NUL bytes do not end
  // it, and "^" (or a word boundary) at a later start sees the byte before it, so "^" matches
  // only at the start of the text, or after a line feed in newline-sensitive mode.
  // Match offsets are regoff_t (an int in glibc).
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<regoff_t>::max()))
    throw std::length_error("text too long for a regular expression match");
  const char* base = text.data() != nullptr ? text.data() : "";
  std::size_t from = 0;
  while (from <= text.size()) {
    slots[0].rm_so = static_cast<regoff_t>(from);
    slots[0].rm_eo = static_cast<regoff_t>(text.size());
    const int rc = regexec(&re, base, slots.size(), slots.data(), REG_STARTEND);
    if (rc == REG_NOMATCH) break;
    if (rc != 0) {
      std::array<char, 256> message{};
      regerror(rc, &re, message.data(), message.size());
      throw std::runtime_error(std::string("regular expression match failed: ") + message.data());
    }
    std::vector<std::string> groups;
    groups.reserve(groupCount);
    for (std::size_t g = 1; g <= groupCount; ++g) {
      const regmatch_t& m = slots[g];
      if (m.rm_so < 0 || m.rm_eo < m.rm_so)
        groups.emplace_back();
      else
        groups.emplace_back(base + m.rm_so, static_cast<std::size_t>(m.rm_eo - m.rm_so));
    }
    matches.push_back(std::move(groups));
    const auto end = static_cast<std::size_t>(slots[0].rm_eo);
    // An empty match would be found again at the same place: step over one character.
    from = slots[0].rm_so == slots[0].rm_eo ? end + 1 : end;
  }
  return matches;
}

RegexMatches regexGroups(std::string_view pattern, std::string_view text, RegexMode mode) {
  return Regex(pattern, mode).allGroups(text);
}

// ---------------------------------------------------------------------------------------------
// Session id and environment

std::optional<std::string> phpSessionIdHash(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  // Every request asks again with the same cookie (the session's lookup, its state tables, its page
  // rows): the last answer is kept.
  // Never destroyed: detached threads (session workers, connection threads) may still ask while the
  // process exits.
  static std::mutex& mutex = *new std::mutex;
  static auto& last = *new std::optional<std::pair<std::string, std::optional<std::string>>>;  // cookie, hash
  {
    std::lock_guard lock(mutex);
    if (last && last->first == *cookie) return last->second;
  }
  static const Regex sessionCookie("PHPSESSID=([0-9a-z]+)");
  const RegexMatches matches = sessionCookie.allGroups(*cookie);
  std::optional<std::string> hash;
  if (matches.size() == 1) hash = md5Hex(matches.front().front());
  std::lock_guard lock(mutex);
  last.emplace(*cookie, hash);
  return hash;
}

std::optional<std::string> getSessionId(const RefType& ref) { return phpSessionIdHash(refConnection(ref).connCookie); }

std::optional<std::string> getEnvMaybe(const std::string& name) {
  // getenv compares names exactly, letter case included, and takes the first entry of that name,
  // as POSIX environments do.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavix::qel::util
