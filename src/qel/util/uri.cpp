#include "qel/util/uri.hpp"

#include <uriparser/Uri.h>

#include <stdexcept>
#include <string>

namespace tavix {

namespace {

// Owns the parser's structure; its text ranges point into the buffers it was parsed from.
class ParsedUri {
 public:
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (filled_) uriFreeUriMembersA(&uri_);
  }
  UriUriA* out() { return &uri_; }
  void markFilled() { filled_ = true; }
  const UriUriA& get() const { return uri_; }

 private:
  UriUriA uri_{};
  bool filled_ = false;
};

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

bool hasHost(const UriUriA& uri) {
  return uri.hostText.first != nullptr || uri.hostData.ip4 != nullptr || uri.hostData.ip6 != nullptr ||
         uri.hostData.ipFuture.first != nullptr;
}

std::string render(const UriUriA& uri) {
  int required = 0;
  if (uriToStringCharsRequiredA(&uri, &required) != URI_SUCCESS) throw std::invalid_argument("cannot render URI");
  std::string out(static_cast<std::size_t>(required) + 1, '\0');
  int written = 0;
  if (uriToStringA(out.data(), &uri, required + 1, &written) != URI_SUCCESS)
    throw std::invalid_argument("cannot render URI");
  // `written` counts the terminating NUL.
  out.resize(static_cast<std::size_t>(written > 0 ? written - 1 : 0));
  return out;
}

}  // namespace

Uri Uri::parse(std::string_view text) {
  ParsedUri parsed;
  const char* first = text.data() != nullptr ? text.data() : "";
  const char* errorPos = nullptr;
  const int rc = uriParseSingleUriExA(parsed.out(), first, first + text.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    // uriparser frees its members itself when parsing fails.
    std::string where = errorPos != nullptr ? std::to_string(errorPos - first) : "?";
    throw std::invalid_argument("not a URI reference (at position " + where + "): " + std::string(text));
  }
  parsed.markFilled();
  const UriUriA& u = parsed.get();

  Uri result;
  result.text_ = render(u);
  result.scheme_ = rangeText(u.scheme);
  result.hasAuthority_ = hasHost(u);
  result.userInfo_ = rangeText(u.userInfo);
  result.host_ = rangeText(u.hostText);
  result.port_ = rangeText(u.portText);
  // Same rule the parser's own rendering uses: a leading "/" for an absolute path, or before any
  // path that follows an authority.
  if (u.absolutePath || (result.hasAuthority_ && u.pathHead != nullptr)) result.path_ = "/";
  for (const UriPathSegmentA* seg = u.pathHead; seg != nullptr; seg = seg->next) {
    result.path_.append(seg->text.first, seg->text.afterLast);
    if (seg->next != nullptr) result.path_ += '/';
  }
  if (u.query.first != nullptr) result.query_ = "?" + rangeText(u.query);
  if (u.fragment.first != nullptr) result.fragment_ = "#" + rangeText(u.fragment);
  return result;
}

std::optional<Uri> Uri::tryParse(std::string_view text) {
  try {
    return parse(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string Uri::shownText() const {
  const std::size_t colon = userInfo_.find(':');
  if (colon == std::string::npos || colon + 1 == userInfo_.size()) return text_;  // no password
  // The user information stands right after the first "//", before its "@".
  const std::size_t at = text_.find("//" + userInfo_ + "@");
  if (at == std::string::npos) throw std::logic_error("user information outside the authority: " + text_);
  std::string shown = text_;
  shown.replace(at + 2 + colon + 1, userInfo_.size() - colon - 1, "...");
  return shown;
}

std::string Uri::pathAndQuery() const {
  std::string out = path_.empty() ? std::string("/") : path_;
  out += query_;
  return out;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
  // Parse both again from their texts: the parser's structures borrow those buffers, and the
  // resolved structure borrows from both of them until it is rendered.
  ParsedUri rel;
  ParsedUri abs;
  if (uriParseSingleUriExA(rel.out(), text_.data(), text_.data() + text_.size(), nullptr) != URI_SUCCESS)
    throw std::invalid_argument("not a URI reference: " + text_);
  rel.markFilled();
  const std::string& baseText = base.text_;
  if (uriParseSingleUriExA(abs.out(), baseText.data(), baseText.data() + baseText.size(), nullptr) != URI_SUCCESS)
    throw std::invalid_argument("not a URI reference: " + baseText);
  abs.markFilled();

  ParsedUri resolved;
  const int rc = uriAddBaseUriExA(resolved.out(), &rel.get(), &abs.get(), URI_RESOLVE_STRICTLY);
  if (rc != URI_SUCCESS) throw std::invalid_argument("cannot resolve " + text_ + " against " + baseText);
  resolved.markFilled();
  return parse(render(resolved.get()));
}

}  // namespace tavix
