/*
 * Refuses a name unless it can stand as one path component, and reports a refusal with showText so
 * that control characters appear as readable escapes.
 */
#include "qel/util/file_name.hpp"

#include "qel/util/printed_value.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::util {
namespace {

constexpr unsigned char kFirstPrintable = 32;
constexpr unsigned char kDelete = 127;

}  // namespace

bool isSafeFileNamePart(std::string_view name) {
  if (name.empty()) return false;
  bool onlyDots = true;
  for (char c : name) {
    // With a signed char, bytes from 128 up would compare as negative and be refused as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kFirstPrintable || byte == kDelete || c == '/' || c == '\\') return false;
    if (c != '.') onlyDots = false;
  }
  return !onlyDots;
}

const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose) {
  if (!isSafeFileNamePart(name))
    throw InternalError("refusing the name " + showText(name) + " as part of the file name of " + std::string(purpose));
  return name;
}

}  // namespace tavix::qel::util
