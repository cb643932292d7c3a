// The script host's costs: one run of a pass-through printer script in its cached state over a
// 100 KB page, and making (and closing) a state for a script.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lua/lua_state.hpp"
#include "lua/runners.hpp"
#include "qel/util_types.hpp"

namespace {

using namespace tavix;

// A working directory with scripts/printer.lua, a context whose log lines a reader thread takes and
// drops (as the discarding queue does), and the page.
class Setup {
 public:
  Setup() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(dir_ + "/scripts");
    std::ofstream(dir_ + "/scripts/printer.lua") << "return function(input) return input.text end\n";
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    ref.refStateLoaded = true;
    reader_ = std::thread([queue = ref.refLog.logChannel, stop = stop_] {
      std::vector<LogEntry> entries;
      while (!*stop) {
        queue.takeAll(entries);  // dropped unrun
        entries.clear();
      }
    });
    for (std::size_t i = 0; page.size() < 100 * 1024; ++i) page.push_back(static_cast<char>(i * 131 % 256));
  }
  ~Setup() {
    ref.refOther.sessionData.luaStateCache.set({});
    *stop_ = true;
    ref.refLog.logChannel.push(LogEntry::ofAction([] {}));
    reader_.join();
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }

  RefType ref;
  std::string page;

 private:
  std::string dir_;
  std::filesystem::path oldCwd_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
};

void BM_CachedPrinterPassThrough100KB(benchmark::State& state) {
  Setup setup;
  const Uri uri = Uri::parse("/main.php?x=1");
  const FormFields params = {{"action", "use"}, {"which", "2"}};
  for (auto _ : state) {
    lua::TextOutcome out = lua::runPrinterScript(setup.ref, uri, uri, setup.page, params);
    if (std::get<std::string>(out).size() != setup.page.size()) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.page.size()));
}
BENCHMARK(BM_CachedPrinterPassThrough100KB);

void BM_MakeAndCloseState(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    auto made = lua::setupLuaState(ScriptMode::PRINTER, "scripts/printer.lua", setup.ref);
    if (!std::holds_alternative<lua::LuaStatePtr>(made)) state.SkipWithError("set-up failed");
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_MakeAndCloseState);

}  // namespace
