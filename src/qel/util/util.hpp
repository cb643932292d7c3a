// Small stateless helpers every layer uses: version texts, URIs and form data, MD5 in hex, POSIX
// regular expressions with capture groups, the session id from the game's cookie, environment
// lookup. Uses the shared records (qel/util_types.hpp), OpenSSL and glibc's <regex.h>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/util/uri.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::util {

inline constexpr std::string_view versionString = "3.9-2-devidevo";
inline constexpr std::string_view versionTag = "tavix/3.9-2-devidevo";

// Parses an RFC 3986 reference; throws std::invalid_argument for other text.
Uri mkUri(std::string_view text);

// The form fields of the URI's query; absent when it has no query ("?" alone gives an empty list).
std::optional<FormFields> uriParams(const Uri& uri);

// application/x-www-form-urlencoded: pieces split at "&", each at its first "="; "+" is a blank
// and "%XX" one byte; a "%" without two hex digits stays. The empty text gives no fields.
FormFields decodeFormData(std::string_view text);

// MD5 of the bytes, as 32 lower-case hex digits.
std::string md5Hex(std::string_view bytes);

// Plain: a line feed is an ordinary character, "^"/"$" only at the ends of the whole text.
// NewlineSensitive (REG_NEWLINE): "^"/"$" at every line, "." and [^...] never match a line feed.
enum class RegexMode { Plain, NewlineSensitive };

// Each match's capture groups (group 1 first, the whole match not listed).
using RegexMatches = std::vector<std::vector<std::string>>;

// A compiled POSIX extended expression (leftmost-longest). Compile once, match from any thread.
class Regex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexMode mode = RegexMode::Plain);
  // Every non-overlapping match, left to right; the text may hold NUL bytes.
  RegexMatches allGroups(std::string_view text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// Compiles the pattern and returns every match's groups; no match gives the empty list.
RegexMatches regexGroups(std::string_view pattern, std::string_view text, RegexMode mode = RegexMode::Plain);

// md5Hex of the single PHPSESSID value in the cookie; absent when none or more than one.
std::optional<std::string> phpSessionIdHash(const std::optional<std::string>& cookie);
// The session id of the context's connection cookie.
std::optional<std::string> getSessionId(const RefType& ref);

// The environment variable of exactly that name (case-sensitive), read anew at every call.
std::optional<std::string> getEnvMaybe(const std::string& name);

// Whether this request's character state has been loaded.
inline bool canReadState(const RefType& ref) { return ref.refStateLoaded; }

}  // namespace tavix::qel::util
