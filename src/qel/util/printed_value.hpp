// The printed value format: the one text form of texts, byte strings, integers, lists, pairs,
// optional values, named constants, maps and URIs that files, script fields, messages and log lines
// use. `showValue` prints it, `readMaybe` and `read_e` read it back. Uses the URI type only.
//
// A type joins the format by specialising `PrintedForm<T>` (see there); every composite form
// (lists, pairs, optional values, maps) then works with it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/util/uri.hpp"

namespace tavix::qel::util {

// The quoted form of a text or byte string; each char is one byte, taken as unsigned (0-255).
// The result is printable ASCII whatever the bytes are.
std::string showText(std::string_view bytes);

// A cursor over the text being read, with the tokens of the format. Every token may be preceded
// by white space (ASCII blank, tab, LF, VT, FF, CR, and the Unicode spaces in their UTF-8 form).
// A failed token read leaves the position where it was.
class PrintedReader {
 public:
  explicit PrintedReader(std::string_view text) : text_(text) {}

  std::string_view rest() const { return text_.substr(pos_); }
  // For readers of types with a form of their own: consume n chars of rest().
  void advance(std::size_t n) { pos_ += std::min(n, text_.size() - pos_); }

  void skipSpace();
  // The single char `c`.
  bool token(char c);
  // `w` as a whole word: not followed by a letter, digit, "_" or "'" (fromListx is not fromList).
  bool word(std::string_view w);
  // An integer: an optional "-" token, then decimal digits, or 0x/0X and hex digits, or 0o/0O and
  // octal digits. Refused when its magnitude does not fit 64 bits (no integer type holds it then).
  bool integer(bool& negative, std::uint64_t& magnitude);
  // A quoted text with every escape of the format, appended to `out` as bytes.
  bool text(std::string& out);
  // Consumes as many "(" tokens as come next; returns how many.
  std::size_t openParens();
  // Consumes up to `most` ")" tokens; returns how many. White space after the last is left.
  std::size_t closeParens(std::size_t most);

 private:
  // Length of the white-space char at `at`, 0 when there is none.
  std::size_t spaceAt(std::size_t at) const;
  bool escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
};

// How values of T print and read. A specialisation provides
//   static void print(std::string& out, const T& value);   appends the printed form
//   static bool read(PrintedReader& in, T& value);         reads the form itself; enclosing
//                                                          parentheses are handled by the caller
// and may provide
//   static bool parenthesizedAfterJust(const T& value);    true where "Just (...)" is needed
//   static std::string typeName();                         the type as read_e's message names it
template <class T>
struct PrintedForm;

namespace printed_detail {

template <class T>
void print(std::string& out, const T& value) {
  PrintedForm<T>::print(out, value);
}

template <class T>
bool parenthesizedAfterJust(const T& value) {
  if constexpr (requires { PrintedForm<T>::parenthesizedAfterJust(value); }) {
    return PrintedForm<T>::parenthesizedAfterJust(value);
  } else {
    return false;
  }
}

template <class T>
std::string typeName() {
  if constexpr (requires { PrintedForm<T>::typeName(); }) {
    return PrintedForm<T>::typeName();
  } else {
    return "value";
  }
}

// The type name as the argument of another ("Maybe (Maybe Integer)").
std::string argumentTypeName(std::string name);

template <class T>
std::string argumentTypeName() {
  return argumentTypeName(typeName<T>());
}

// Reads a T with any number of enclosing parentheses. `pending` counts "(" tokens already consumed
// just before this value that may be its own enclosing ones; on return it counts those of them
// still open, which belong to the enclosing form. This lets a pair, whose own "(" cannot be told
// from an extra one until its "," is seen, read in one pass without backtracking.
template <class T>
bool readValue(PrintedReader& in, T& value, std::size_t& pending) {
  pending += in.openParens();
  if constexpr (requires { PrintedForm<T>::readOpened(in, value, pending); }) {
    if (!PrintedForm<T>::readOpened(in, value, pending)) return false;
  } else {
    if (!PrintedForm<T>::read(in, value)) return false;
  }
  pending -= in.closeParens(pending);
  return true;
}

// A T whose enclosing parentheses all open and close within it.
template <class T>
bool readWhole(PrintedReader& in, T& value) {
  std::size_t pending = 0;
  return readValue(in, value, pending) && pending == 0;
}

// "[" elements separated by "," "]", each element handed to `take`.
template <class E, class Take>
bool readList(PrintedReader& in, Take take) {
  if (!in.token('[')) return false;
  if (in.token(']')) return true;
  for (;;) {
    E element{};
    if (!readWhole(in, element)) return false;
    take(std::move(element));
    if (in.token(']')) return true;
    if (!in.token(',')) return false;
  }
}

void appendInteger(std::string& out, bool negative, std::uint64_t magnitude);
[[noreturn]] void throwReadError(const std::string& typeName, std::string_view text);

}  // namespace printed_detail

// ---------------------------------------------------------------------------------------------
// Texts and byte strings

template <>
struct PrintedForm<std::string> {
  static void print(std::string& out, const std::string& value) { out += showText(value); }
  static bool read(PrintedReader& in, std::string& value) {
    value.clear();
    return in.text(value);
  }
  static std::string typeName() { return "Text"; }
};

template <>
struct PrintedForm<std::string_view> {
  static void print(std::string& out, std::string_view value) { out += showText(value); }
  static std::string typeName() { return "Text"; }
};

template <>
struct PrintedForm<const char*> {
  static void print(std::string& out, const char* value) { out += showText(value); }
};

template <>
struct PrintedForm<char*> {
  static void print(std::string& out, const char* value) { out += showText(value); }
};

// String literals (showValue("abc")): the chars before the first NUL.
template <std::size_t N>
struct PrintedForm<char[N]> {
  static void print(std::string& out, const char (&value)[N]) {
    out += showText(std::string_view(value, std::find(value, value + N, '\0') - value));
  }
};

// ---------------------------------------------------------------------------------------------
// Integers (char types and bool are not integers here)

template <class T>
concept PrintedInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <PrintedInteger T>
struct PrintedForm<T> {
  static void print(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      const bool negative = value < 0;
      // Modular negation gives the magnitude of the minimum value too.
      const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
      printed_detail::appendInteger(out, negative, negative ? std::uint64_t{0} - bits : bits);
    } else {
      printed_detail::appendInteger(out, false, static_cast<std::uint64_t>(value));
    }
  }
  static bool parenthesizedAfterJust(T value) {
    if constexpr (std::is_signed_v<T>) {
      return value < 0;
    } else {
      return false;
    }
  }
  // Refuses what does not fit T rather than wrapping it.
  static bool read(PrintedReader& in, T& value) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!in.integer(negative, magnitude)) return false;
    if (!negative) {
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      value = static_cast<T>(magnitude);
      return true;
    }
    if (magnitude == 0) {
      value = 0;
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return false;
      value = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
      return true;
    } else {
      return false;
    }
  }
  static std::string typeName() { return "Integer"; }
};

// ---------------------------------------------------------------------------------------------
// Lists, pairs, optional values, maps

template <class E>
struct PrintedForm<std::vector<E>> {
  static void print(std::string& out, const std::vector<E>& value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      printed_detail::print(out, element);
    }
    out += ']';
  }
  static bool read(PrintedReader& in, std::vector<E>& value) {
    value.clear();
    return printed_detail::readList<E>(in, [&value](E&& element) { value.push_back(std::move(element)); });
  }
  static std::string typeName() { return "[" + printed_detail::typeName<E>() + "]"; }
};

template <class A, class B>
struct PrintedForm<std::pair<A, B>> {
  static void print(std::string& out, const std::pair<A, B>& value) {
    out += '(';
    printed_detail::print(out, value.first);
    out += ',';
    printed_detail::print(out, value.second);
    out += ')';
  }
  // The pair's own "(" is one of the `pending` ones (at least one is needed); the innermost of
  // them that the first element does not close is it.
  static bool readOpened(PrintedReader& in, std::pair<A, B>& value, std::size_t& pending) {
    if (pending == 0) return false;
    --pending;
    if (!printed_detail::readValue(in, value.first, pending)) return false;
    if (!in.token(',')) return false;
    if (!printed_detail::readWhole(in, value.second)) return false;
    return in.token(')');
  }
  static std::string typeName() {
    return "(" + printed_detail::typeName<A>() + "," + printed_detail::typeName<B>() + ")";
  }
};

template <class T>
struct PrintedForm<std::optional<T>> {
  static void print(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "Nothing";
      return;
    }
    out += "Just ";
    if (printed_detail::parenthesizedAfterJust(*value)) {
      out += '(';
      printed_detail::print(out, *value);
      out += ')';
    } else {
      printed_detail::print(out, *value);
    }
  }
  static bool parenthesizedAfterJust(const std::optional<T>& value) { return value.has_value(); }
  // The reader takes the argument of Just with or without parentheses.
  static bool read(PrintedReader& in, std::optional<T>& value) {
    if (in.word("Nothing")) {
      value.reset();
      return true;
    }
    if (!in.word("Just")) return false;
    T inner{};
    if (!printed_detail::readWhole(in, inner)) return false;
    value = std::move(inner);
    return true;
  }
  static std::string typeName() { return "Maybe " + printed_detail::argumentTypeName<T>(); }
};

// Printed in ascending key order, which for text keys is bytewise (std::string compares chars
// as unsigned). Reading takes pairs in any order; the last pair of a repeated key wins.
template <class K, class V>
struct PrintedForm<std::map<K, V>> {
  static void print(std::string& out, const std::map<K, V>& value) {
    out += "fromList [";
    bool first = true;
    for (const auto& entry : value) {
      if (!first) out += ',';
      first = false;
      out += '(';
      printed_detail::print(out, entry.first);
      out += ',';
      printed_detail::print(out, entry.second);
      out += ')';
    }
    out += ']';
  }
  static bool parenthesizedAfterJust(const std::map<K, V>&) { return true; }
  static bool read(PrintedReader& in, std::map<K, V>& value) {
    value.clear();
    if (!in.word("fromList")) return false;
    std::size_t pending = in.openParens();
    const bool listRead = printed_detail::readList<std::pair<K, V>>(in, [&value](std::pair<K, V>&& entry) {
      value.insert_or_assign(std::move(entry.first), std::move(entry.second));
    });
    return listRead && in.closeParens(pending) == pending;
  }
  static std::string typeName() {
    return "Map " + printed_detail::argumentTypeName<K>() + " " + printed_detail::argumentTypeName<V>();
  }
};

// ---------------------------------------------------------------------------------------------
// URIs and named constants

// A URI prints as its bare text, without quotes.
template <>
struct PrintedForm<Uri> {
  static void print(std::string& out, const Uri& value) { out += value.text(); }
  static std::string typeName() { return "URI"; }
};

// An enumeration value prints as its name, found through an ADL `printedName(E)` next to the enum.
template <class E>
concept NamedConstant = std::is_enum_v<E> && requires(E e) {
  { printedName(e) } -> std::convertible_to<std::string_view>;
};

template <NamedConstant E>
struct PrintedForm<E> {
  static void print(std::string& out, E value) { out += std::string_view(printedName(value)); }
};

// ---------------------------------------------------------------------------------------------
// The interface

template <class T>
std::string showValue(const T& value) {
  std::string out;
  printed_detail::print(out, value);
  return out;
}

// The value when the whole text is exactly one printed T, preceded by any white space and
// followed by nothing or by exactly one "\n"; otherwise absent. Never throws on bad input.
template <class T>
std::optional<T> readMaybe(std::string_view text) {
  PrintedReader in(text);
  T value{};
  if (!printed_detail::readWhole(in, value)) return std::nullopt;
  const std::string_view rest = in.rest();
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return value;
}

// readMaybe's value, or InternalError "read_e error: for type Maybe <type>: (<text>,Nothing)".
template <class T>
T read_e(std::string_view text) {
  if (auto value = readMaybe<T>(text)) return std::move(*value);
  printed_detail::throwReadError(printed_detail::typeName<T>(), text);
}

}  // namespace tavix::qel::util
