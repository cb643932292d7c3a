// The URI value type (RFC 3986 references: parse, resolve against a base, print), on liburiparser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// A parsed URI reference. Its text is the parser's rendering of what was parsed; the parts are
// kept as parsed (still percent-encoded).
class Uri {
 public:
  Uri() = default;

  // Parses an absolute or relative reference; throws std::invalid_argument for other text.
  static Uri parse(std::string_view text);
  static std::optional<Uri> tryParse(std::string_view text);

  const std::string& text() const { return text_; }
  bool isAbsolute() const { return !scheme_.empty(); }
  const std::string& scheme() const { return scheme_; }       // without ":", empty when relative
  bool hasAuthority() const { return hasAuthority_; }
  const std::string& userInfo() const { return userInfo_; }   // without "@"
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }           // digits, empty when none named
  const std::string& path() const { return path_; }           // "" or beginning with "/" when absolute
  const std::string& query() const { return query_; }         // with its leading "?", "" when none
  const std::string& fragment() const { return fragment_; }   // with its leading "#", "" when none
  // The text as URIs are shown to scripts and in messages: a password in the user information is
  // written as "..." ("http://user:...@host/p").
  std::string shownText() const;
  // Path and query, "/" when the path is empty: the origin-form of a request target.
  std::string pathAndQuery() const;

  // RFC 3986 section 5.2: this reference resolved against an absolute base.
  Uri resolvedAgainst(const Uri& base) const;

  friend bool operator==(const Uri& a, const Uri& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::string userInfo_;
  std::string host_;
  std::string port_;
  std::string path_;
  std::string query_;
  std::string fragment_;
};

}  // namespace tavix
