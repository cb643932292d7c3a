// The one check a name from the game (a character name) passes before it becomes part of a file
// name: it must stay one harmless component of the path.
#pragma once

#include <string>
#include <string_view>

namespace tavix::qel::util {

// False when the name is empty, holds "/", "\", NUL or another control character (below 32, or
// 127), or is made only of dots.
bool isSafeFileNamePart(std::string_view name);

// The name unchanged when isSafeFileNamePart; otherwise throws InternalError naming the refused name
// (printed in its quoted form) and what it was meant for.
const std::string& checkedFileNamePart(const std::string& name, std::string_view purpose);

}  // namespace tavix::qel::util
