#include "hardcoded_game_stuff/data_files.hpp"

namespace tavix::hardcoded_game_stuff {

// Stand-in until the data-file update is built.
void update_data_files() {}

}  // namespace tavix::hardcoded_game_stuff
