// What the data-file check costs a page request when nothing is due: the decision in the request's
// own thread (the clock, one read and parse of cache/data/last_update, or only a look at the watch
// over the stamp files while they stay as they were), against handing the same
// check to a labelled thread (waiting for it, and only starting it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "hardcoded_game_stuff/data_files.hpp"
#include "qel/util/concurrency.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"

namespace {

using namespace tavix;
using namespace tavix::hardcoded_game_stuff;

// A working directory whose last_update is this version's stamp of a moment ago; `settled`, its file
// was written a minute ago (a check then relies on what it read until the file changes).
class FreshStamp {
 public:
  explicit FreshStamp(bool settled = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ + "/cache/data");
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::ofstream(kLastUpdatePath, std::ios::binary)
        << qel::util::showValue(Stamp{std::string(qel::util::versionTag), stampTimeOf(now)});
    if (settled) {
      std::filesystem::last_write_time(kLastUpdatePath,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
    }
  }
  ~FreshStamp() {
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }
  const UtcTime now = std::chrono::system_clock::now();

 private:
  std::string dir_;
  std::filesystem::path oldCwd_;
};

void BM_CheckInTheRequestThread(benchmark::State& state) {
  FreshStamp stamp;
  DataFileUpdater updater([] { return std::chrono::system_clock::now(); });
  for (auto _ : state) updater.checkAndStartAttempt("bench:updatedatafiles");
}
BENCHMARK(BM_CheckInTheRequestThread);

// The same while the stamp file stays as it was when a check last read it: what nearly every page pays.
void BM_CheckWhileTheStampStaysAsItWas(benchmark::State& state) {
  FreshStamp stamp(true);
  DataFileUpdater updater([] { return std::chrono::system_clock::now(); });
  for (auto _ : state) updater.checkAndStartAttempt("bench:updatedatafiles");
}
BENCHMARK(BM_CheckWhileTheStampStaysAsItWas);

void BM_CheckInALabelledThread(benchmark::State& state) {
  FreshStamp stamp;
  DataFileUpdater updater([] { return std::chrono::system_clock::now(); });
  for (auto _ : state) {
    Mailbox<bool> done;
    qel::util::forkLabelled("bench:updatedatafiles", [&updater, done] {
      updater.check();
      done.tryPut(true);
    });
    done.read();
  }
}
BENCHMARK(BM_CheckInALabelledThread);

// What the request thread itself paid in that shape: starting the thread.
void BM_StartingALabelledThread(benchmark::State& state) {
  for (auto _ : state) qel::util::forkLabelled("bench:updatedatafiles", [] {});
}
BENCHMARK(BM_StartingALabelledThread);

}  // namespace
