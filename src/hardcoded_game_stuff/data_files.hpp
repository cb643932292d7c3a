// The data-file download and update policy: whether the game data files are due for a refresh, and
// the refresh itself.
#pragma once

namespace tavix::hardcoded_game_stuff {

// The update check; run in a labelled thread at server start and for every page request.
// Stand-in: does nothing yet (no download, no stamp files) until the data-file update is built.
void update_data_files();

}  // namespace tavix::hardcoded_game_stuff
