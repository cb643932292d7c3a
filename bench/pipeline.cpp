// The whole request pipeline under load: the built tavix program with the example scripts, in front of
// the fake game server of the tests with a logged-in session. Browser requests go one at a time (the
// proxy serves pages strictly in order anyway), each on a new connection as the proxy answers them.
//
// Reports pages per second and the latency each page takes through the proxy (state load, intercept.lua
// fetching through the page stage, process-page.lua, automate.lua, printer.lua, the /api.php load
// behind the page), against fetching the same page and /api.php directly from the game server; then the
// proxy's resident memory after 2,000 and 10,000 pages. Exits 1 when a page goes wrong or the resident
// memory grows beyond the tolerance between the two readings.
//
//   bench_pipeline [--pages N] [--total M] [--page-bytes B]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/game_world.hpp"
#include "qel/util/sqlite.hpp"

namespace {

using namespace tavix::test;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpPages = 20;
constexpr int kMemoryCheckpoint = 2000;
// Growth of the resident set between the checkpoint and the end that still counts as flat (allocator
// and SQLite page-cache noise). A leak of 1 kB per page adds about 8 MB over the 8,000 pages between.
constexpr long kFlatToleranceKb = 4096;

struct Options {
  int pages = 2000;       // timed pages, each way
  int total = 10000;      // pages through the proxy before the last memory reading
  int pageBytes = 20000;  // size of the game page, about that of a typical one
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(name));
    const int value = std::stoi(argv[++i]);
    if (name == "--pages") options.pages = value;
    else if (name == "--total") options.total = value;
    else if (name == "--page-bytes") options.pageBytes = value;
    else throw std::invalid_argument("unknown option " + std::string(name));
  }
  if (options.pages < 1 || options.total < std::max(options.pages, kMemoryCheckpoint) + kWarmUpPages)
    throw std::invalid_argument("need --pages >= 1 and --total >= max(--pages, 2000) + 20");
  return options;
}

// A game page of about `bytes` bytes: an inventory-like table.
std::string benchPage(int bytes) {
  std::string rows;
  for (int i = 0; static_cast<int>(rows.size()) < bytes; ++i) {
    rows += "<tr><td><img src=\"/images/item" + std::to_string(i) + ".gif\"></td><td><b>item number " +
            std::to_string(i) + "</b> (3)</td><td><a href=\"inv_use.php?which=3&whichitem=" + std::to_string(i) +
            "\">[use]</a></td></tr>\n";
  }
  return gamePage("Inventory", "<table>" + rows + "</table>");
}

// VmRSS and VmHWM (peak) of a process, in kB.
struct Memory {
  long rssKb = 0;
  long peakKb = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.rssKb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peakKb = std::stol(line.substr(6));
  }
  if (memory.rssKb == 0) throw std::runtime_error("cannot read the memory of process " + std::to_string(pid));
  return memory;
}

// Rows in the ascension's page-load log so far: pages whose row is still queued in the proxy are held in
// its memory, so a writer that falls behind shows here and in the resident set together. Absent when the
// busy writer kept the file locked for the whole deadline.
std::optional<long> pageLoadRows(const GameWorld& world) {
  const std::string path = world.base() + "/logs/raw/" + std::string(kCharacter) + "-" + std::to_string(kAscension) +
                           ".ascension-log.sqlite3";
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    try {
      tavix::qel::util::Database db = tavix::qel::util::Database::open(path);
      const auto rows = tavix::qel::util::runDbQuery(db, "SELECT count(*) FROM pageloads", {});
      return std::stol(rows.at(0).at(0).value().value_or("0"));
    } catch (const std::exception&) {
      // locked by the writer: try again
    }
  }
  return std::nullopt;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double seconds = 0;
  std::vector<double> latenciesMs;
  double perSecond() const { return static_cast<double>(latenciesMs.size()) / seconds; }
  double percentile(double p) const {
    std::vector<double> sorted = latenciesMs;
    std::sort(sorted.begin(), sorted.end());
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
  }
};

void expectPage(const std::optional<RawAnswer>& answer, std::string_view what, std::string_view mustContain) {
  if (!answer || answer->status != 200 || answer->body().find(mustContain) == std::string::npos) {
    throw std::runtime_error(std::string(what) + " went wrong: " +
                             (answer ? answer->raw.substr(0, 2000) : std::string("no answer")));
  }
}

const std::string kCookieHeader = "Cookie: " + std::string(kSessionCookie) + "\r\n";

// The page and the status, fetched from the game server without the proxy.
void fetchDirectly(const GameWorld& world) {
  expectPage(getLocal(world.game.port(), "/bench.php", kCookieHeader), "direct page", "item number 1<");
  expectPage(getLocal(world.game.port(), "/api.php", kCookieHeader), "direct status", "\"pwd\"");
}

void fetchThroughProxy(const GameWorld& world) {
  expectPage(world.get("/bench.php"), "page through the proxy", kPrinterMark);
}

template <typename Fetch>
Figures measure(int count, Fetch fetch) {
  Figures figures;
  figures.latenciesMs.reserve(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    fetch(i);
    figures.latenciesMs.push_back(millis(Clock::now() - t0));
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figures;
}

int run(const Options& options) {
  GameWorld world;
  world.game.route("/bench.php", FakeResponse::html(benchPage(options.pageBytes)));
  world.start();
  const pid_t proxy = world.process().pid();
  // The fake server keeps every request it saw; only this program's memory would grow with them.
  auto forgetRequests = [&](int page) {
    if (page % 500 == 0) world.game.clearRequests();
  };

  for (int i = 0; i < kWarmUpPages; ++i) fetchDirectly(world);
  const Figures direct = measure(options.pages, [&](int i) {
    fetchDirectly(world);
    forgetRequests(i);
  });

  int served = 0;
  for (; served < kWarmUpPages; ++served) fetchThroughProxy(world);
  Memory atCheckpoint;
  const Figures proxied = measure(options.pages, [&](int) {
    fetchThroughProxy(world);
    if (++served == kMemoryCheckpoint) atCheckpoint = memoryOf(proxy);
    forgetRequests(served);
  });
  for (; served < options.total; ++served) {
    fetchThroughProxy(world);
    if (served + 1 == kMemoryCheckpoint) atCheckpoint = memoryOf(proxy);
    forgetRequests(served + 1);
  }
  const Memory atEnd = memoryOf(proxy);
  const auto countStart = Clock::now();
  const std::optional<long> rowsAtEnd = pageLoadRows(world);
  const double countMs = millis(Clock::now() - countStart);

  const double directMedian = direct.percentile(0.5);
  const double proxiedMedian = proxied.percentile(0.5);
  std::printf("page: %d bytes; %d pages timed each way after %d warm-up pages\n", options.pageBytes, options.pages,
              kWarmUpPages);
  std::printf("direct (page + /api.php):  %8.1f pages/s   median %7.3f ms   p90 %7.3f ms\n", direct.perSecond(),
              directMedian, direct.percentile(0.9));
  std::printf("through the proxy:         %8.1f pages/s   median %7.3f ms   p90 %7.3f ms\n", proxied.perSecond(),
              proxiedMedian, proxied.percentile(0.9));
  std::printf("added latency (median):    %7.3f ms; proxy/direct: %.2fx the latency, %.2fx the pages/s\n",
              proxiedMedian - directMedian, proxiedMedian / directMedian, proxied.perSecond() / direct.perSecond());
  std::printf("proxy memory after %5d pages: rss %ld kB, peak %ld kB\n", kMemoryCheckpoint, atCheckpoint.rssKb,
              atCheckpoint.peakKb);
  std::printf("proxy memory after %5d pages: rss %ld kB, peak %ld kB\n", options.total, atEnd.rssKb, atEnd.peakKb);
  if (rowsAtEnd) {
    std::printf("page-load log rows written by then: %ld of %d (counted %.0f ms after the last page)\n", *rowsAtEnd,
                options.total, countMs);
  } else {
    std::printf("page-load log rows written by then: unknown (the file stayed locked)\n");
  }
  const long growth = atEnd.rssKb - atCheckpoint.rssKb;
  const bool flat = growth <= kFlatToleranceKb;
  std::printf("rss growth %ld kB between %d and %d pages: %s (tolerance %ld kB)\n", growth, kMemoryCheckpoint,
              options.total, flat ? "flat" : "GROWS", kFlatToleranceKb);
  return flat ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
    return 1;
  }
}
