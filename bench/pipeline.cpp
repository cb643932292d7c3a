// The whole request pipeline under load: the built tavix program with the example scripts, in front of
// the fake game server of the tests with a logged-in session. Browser requests go one at a time (the
// proxy serves pages strictly in order anyway), each on a new connection as the proxy answers them.
//
// Reports, for the built program and (with --old) another build of it side by side, measured in turns of
// a few pages each so that both see the same load of the machine:
// - pages per second and the latency of each page through the proxy (state load, intercept.lua fetching
//   through the page stage, process-page.lua, automate.lua, printer.lua, the /api.php load behind the
//   page), against fetching the same page and /api.php directly from the game server; the median added;
// - the proxy's CPU time (user + system, /proc/PID/stat) per timed page;
// - threads created and write, fdatasync and futex calls per page, counted with strace over a batch of
//   pages of their own (absent when strace cannot attach);
// - the proxy's resident memory after 2,000 and 10,000 pages and how many page-load rows it had written;
// - one large page (about 7 MB) through the proxy against the direct fetch, and the proxy's peak memory
//   growth in multiples of the page's size.
// With --tls the game server speaks TLS (a certificate from a CA made for the run, trusted through
// SSL_CERT_FILE by the proxy and by the benchmark alike) and the direct fetch goes over TLS as well, each
// request on a new connection; it also reports the full and resumed handshakes per page the game server
// saw from each program, and the median page on one kept-alive TLS connection (as a browser talking to
// the game itself would fetch it) against the median click through the proxy. With --delay MS every
// connection to the game server, the direct ones included, goes through a relay that delays it as a
// network path would (relay.hpp says how), and --pace MS starts the clicks of each series that far
// apart, the series taking turns click by click so that each sees that pause between its clicks; the
// strace counts, the memory readings and the large page are left out then.
// Exits 1 when a page goes wrong or the built program's resident memory grows beyond the tolerance
// between the two readings.
//
//   bench_pipeline [--pages N] [--total M] [--page-bytes B] [--big-bytes B] [--old PATH]
//                  [--tls [--delay MS [--pace MS]]]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "relay.hpp"
#include "support/game_world.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"
#include "tls_client.hpp"

extern char** environ;

namespace {

using namespace tavix::test;
using tavix::bench::DelayRelay;
using tavix::bench::TlsClient;
using tavix::bench::TlsConnection;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUpPages = 20;
// Pages before the first memory reading, or half the total when that is smaller.
constexpr int kMemoryCheckpoint = 2000;
// Pages of one turn: each program (and the direct fetch) takes turns of this many pages.
constexpr int kTurnPages = 50;
// With --delay: far fewer pages fit in a reasonable time, so fewer warm up and turns are shorter so
// that the series still see the same load of the machine.
constexpr int kPacedPages = 150;
constexpr int kPacedWarmUpPages = 5;
constexpr int kPacedTurnPages = 10;
// With --pace the series take turns click by click, each paced on its own.
constexpr int kPacedByClickTurnPages = 1;
// With --tls: how long the work behind the last timed page (its status load, connections made ahead)
// has to reach the game server before the handshakes are counted.
constexpr auto kSettle = std::chrono::milliseconds(300);
// Pages counted under strace, per program.
constexpr int kTracedPages = 200;
// Loads of the large page, per program and directly.
constexpr int kBigLoads = 5;
// Growth of the resident set between the checkpoint and the end that still counts as flat (allocator
// and SQLite page-cache noise). A leak of 1 kB per page adds about 8 MB over the 8,000 pages between.
constexpr long kFlatToleranceKb = 4096;

struct Options {
  int pages = 2000;           // timed pages, each way
  int total = 10000;          // pages through the proxy before the last memory reading
  int pageBytes = 20000;      // size of the game page, about that of a typical one
  int bigBytes = 7'000'000;   // size of the large page
  std::string old;            // another build of the program, measured beside the built one
  bool tls = false;           // the game server over TLS
  int delayMs = 0;            // the relay's delay each way and per connection set-up; 0: no relay
  int paceMs = 0;             // from the start of one click to the next; 0: back to back

  bool paced() const { return delayMs > 0; }
  int warmUpPages() const { return paced() ? kPacedWarmUpPages : kWarmUpPages; }
  int turnPages() const {
    if (paceMs > 0) return kPacedByClickTurnPages;
    return paced() ? kPacedTurnPages : kTurnPages;
  }
  int checkpoint() const { return total >= kMemoryCheckpoint + kWarmUpPages ? kMemoryCheckpoint : total / 2; }
};

Options parseOptions(int argc, char** argv) {
  Options options;
  bool pagesGiven = false, totalGiven = false, paceGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--tls") {
      options.tls = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value after " + std::string(name));
    const std::string value = argv[++i];
    if (name == "--pages") options.pages = std::stoi(value), pagesGiven = true;
    else if (name == "--total") options.total = std::stoi(value), totalGiven = true;
    else if (name == "--page-bytes") options.pageBytes = std::stoi(value);
    else if (name == "--big-bytes") options.bigBytes = std::stoi(value);
    else if (name == "--old") options.old = value;
    else if (name == "--delay") options.delayMs = std::stoi(value);
    else if (name == "--pace") options.paceMs = std::stoi(value), paceGiven = true;
    else throw std::invalid_argument("unknown option " + std::string(name));
  }
  if (options.delayMs < 0 || options.paceMs < 0) throw std::invalid_argument("need --delay >= 0 and --pace >= 0");
  if (options.paced() && !options.tls) throw std::invalid_argument("--delay needs --tls");
  if (paceGiven && !options.paced()) throw std::invalid_argument("--pace needs --delay");
  if (options.paced() && totalGiven) throw std::invalid_argument("--total has no use with --delay (no memory readings)");
  if (options.paced() && !pagesGiven) options.pages = kPacedPages;
  if (options.paced()) options.total = options.pages + options.warmUpPages();
  if (options.pages < 1 || options.total < options.pages + options.warmUpPages())
    throw std::invalid_argument("need --pages >= 1 and --total >= --pages + 20");
  if (!options.old.empty() && !std::filesystem::exists(options.old))
    throw std::invalid_argument("no program at " + options.old);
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
  long threads = 0;
};

Memory memoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory memory;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.rssKb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peakKb = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) memory.threads = std::stol(line.substr(8));
  }
  if (memory.rssKb == 0) throw std::runtime_error("cannot read the memory of process " + std::to_string(pid));
  return memory;
}

// Starts the peak (VmHWM) afresh at the current resident set.
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// User + system CPU time of the whole process (its ended threads included), in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string v; fields >> v;) values.push_back(v);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name and state.
  if (values.size() < 13) throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
  return static_cast<double>(std::stoll(values[11]) + std::stoll(values[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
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

double percentileOf(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

struct Series {
  double seconds = 0;
  std::vector<double> latenciesMs;
  double perSecond() const { return seconds > 0 ? static_cast<double>(latenciesMs.size()) / seconds : 0; }
  double percentile(double p) const { return percentileOf(latenciesMs, p); }
};

void expectPage(const std::optional<RawAnswer>& answer, std::string_view what, std::string_view mustContain) {
  if (!answer || answer->status != 200 || answer->body().find(mustContain) == std::string::npos) {
    throw std::runtime_error(std::string(what) + " went wrong: " +
                             (answer ? answer->raw.substr(0, 2000) : std::string("no answer")));
  }
}

const std::string kCookieHeader = "Cookie: " + std::string(kSessionCookie) + "\r\n";
constexpr auto kBigDeadline = std::chrono::seconds(60);

// Syscalls of one program over a batch of pages, as strace -c counts them.
using SyscallCounts = std::map<std::string, long>;

// The game server over TLS, and the relay in front of it when there is one: the game of a program, or
// the one fetched from directly.
struct TlsGame {
  std::unique_ptr<TlsTestServer> server;
  std::unique_ptr<DelayRelay> relay;
  int port() const { return relay ? relay->port() : server->port(); }  // where clients connect
};

TlsGame makeTlsGame(const Options& options, const TestCa& ca) {
  TlsGame game;
  game.server = std::make_unique<TlsTestServer>(ca);
  routeGame(*game.server);
  game.server->route("/bench.php", FakeResponse::html(benchPage(options.pageBytes)));
  game.server->route("/big.php", FakeResponse::html(benchPage(options.bigBytes)));
  if (options.paced()) game.relay = std::make_unique<DelayRelay>(game.server->port(), std::chrono::milliseconds(options.delayMs));
  return game;
}

// Handshakes the game server has made so far.
struct Handshakes {
  std::size_t full = 0, resumed = 0;
};

// One program in front of a game world of its own.
struct Proxy {
  std::string name;
  TlsGame tls;  // with --tls, the game it plays instead of the world's plain one
  std::unique_ptr<GameWorld> world;
  HttpTestServer* game = nullptr;
  int checkpoint = kMemoryCheckpoint;
  pid_t pid = 0;
  int served = 0;
  Handshakes atTimedStart, atTimedEnd;
  Series timed;
  double cpuSecondsTimed = 0;
  Memory atStart, atCheckpoint, atEnd;
  std::optional<long> rowsAtEnd;
  double rowsCountMs = 0;
  std::optional<SyscallCounts> syscalls;
  std::string syscallNote;
  std::vector<double> bigMs;
  long bigRssBeforeKb = 0, bigPeakKb = 0, bigRssAfterKb = 0;

  void page() {
    expectPage(world->get("/bench.php"), name + ": page through the proxy", kPrinterMark);
    ++served;
    if (served == checkpoint) atCheckpoint = memoryOf(pid);
    // The fake server keeps every request it saw; only this program's memory would grow with them.
    if (served % 500 == 0) game->clearRequests();
  }

  Handshakes handshakes() const {
    return tls.server ? Handshakes{tls.server->fullHandshakes(), tls.server->resumedHandshakes()} : Handshakes{};
  }
};

std::unique_ptr<GameWorld> makeWorld(const Options& options) {
  auto world = std::make_unique<GameWorld>();
  world->game.route("/bench.php", FakeResponse::html(benchPage(options.pageBytes)));
  world->game.route("/big.php", FakeResponse::html(benchPage(options.bigBytes)));
  return world;
}

// The page and the status, fetched from the game server without the proxy.
void fetchDirectly(const GameWorld& world, std::string_view path, std::chrono::milliseconds deadline) {
  expectPage(getLocal(world.game.port(), path, kCookieHeader, deadline), "direct page", "item number 1<");
  expectPage(getLocal(world.game.port(), "/api.php", kCookieHeader), "direct status", "\"pwd\"");
}

// The same over TLS, each on a new connection as the plain fetch makes them.
void fetchDirectlyOverTls(const TlsClient& client, const TlsGame& game, std::string_view path,
                          std::chrono::milliseconds deadline) {
  const std::string host = "localhost:" + std::to_string(game.port());
  const std::string headers = kCookieHeader + "Connection: close\r\n";
  expectPage(client.fetchOnce(game.port(), tavix::bench::getRequest(path, host, headers), deadline), "direct page",
             "item number 1<");
  expectPage(client.fetchOnce(game.port(), tavix::bench::getRequest("/api.php", host, headers), std::chrono::seconds(10)),
             "direct status", "\"pwd\"");
}

// Starts the clicks of one series a fixed time apart (from the start of one to the start of the next);
// a click that took longer than that is followed at once. Does nothing without a pace.
class Pacer {
 public:
  explicit Pacer(std::chrono::milliseconds pace) : pace_(pace) {}
  void nextClick() {
    if (pace_.count() == 0) return;
    const auto now = Clock::now();
    if (last_ && *last_ + pace_ > now) std::this_thread::sleep_until(*last_ + pace_);
    last_ = Clock::now();
  }
  // A click outside the timed pages (warm-up): the next timed one waits the pace from it.
  void clicked() { last_ = Clock::now(); }

 private:
  std::chrono::milliseconds pace_;
  std::optional<Clock::time_point> last_;
};

template <typename Fetch>
void timeInto(Series& series, int count, Pacer& pacer, Fetch fetch) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pacer.nextClick();
    const auto t0 = Clock::now();
    fetch();
    series.latenciesMs.push_back(millis(Clock::now() - t0));
  }
  series.seconds += std::chrono::duration<double>(Clock::now() - start).count();
}

// strace -f -c attached to the whole program while `pages` pages go through it. Absent (with the reason in
// `note`) when strace is missing or may not attach.
std::optional<SyscallCounts> countSyscalls(Proxy& proxy, int pages, std::string& note) {
  const std::string out = proxy.world->base() + "/strace.txt";
  const std::string pid = std::to_string(proxy.pid);
  std::vector<std::string> args{"strace", "-f", "-c", "-q", "-o", out, "-p", pid};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t tracer = 0;
  const int spawned = posix_spawnp(&tracer, "strace", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    note = "strace not found";
    return std::nullopt;
  }
  // Attached once every thread of the program shows a tracer.
  auto attached = [&] {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("TracerPid:") && std::stol(line.substr(10)) == 0) return false;
    }
    return !error;
  };
  if (!eventually(attached, std::chrono::seconds(10))) {
    kill(tracer, SIGKILL);
    waitpid(tracer, nullptr, 0);
    note = "strace could not attach";
    return std::nullopt;
  }
  for (int i = 0; i < pages; ++i) proxy.page();
  // Let the work behind the last page (its status load, its row) be counted too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(tracer, SIGINT);
  int status = 0;
  waitpid(tracer, &status, 0);
  // "% time     seconds  usecs/call     calls    errors syscall"; the calls column is the fourth.
  SyscallCounts counts;
  std::ifstream table(out);
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 5 || w[0].find('.') == std::string::npos || w.back() == "total") continue;
    counts[w.back()] = std::stol(w[3]);
  }
  if (counts.empty()) {
    note = "strace counted nothing";
    return std::nullopt;
  }
  return counts;
}

long callsOf(const SyscallCounts& counts, std::initializer_list<const char*> names) {
  long sum = 0;
  for (const char* name : names)
    if (auto it = counts.find(name); it != counts.end()) sum += it->second;
  return sum;
}

void printRow(const char* label, const std::vector<Proxy>& proxies, const std::function<std::string(const Proxy&)>& cell) {
  std::printf("%-40s", label);
  for (const auto& proxy : proxies) std::printf(" %22s", cell(proxy).c_str());
  std::printf("\n");
}

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

double loadAverage() {
  std::ifstream file("/proc/loadavg");
  double one = 0;
  file >> one;
  return one;
}

// 2000 as "2,000".
std::string grouped(long value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

int run(const Options& options) {
  constexpr auto kPageDeadline = std::chrono::seconds(10);
  // With --tls, one CA for every game server of the run, trusted by the programs and by this one.
  std::optional<TestCa> ca;
  std::optional<TlsClient> tlsClient;
  TlsGame directTls;
  if (options.tls) {
    ca.emplace();
    setenv("SSL_CERT_FILE", ca->caFile().c_str(), 1);
    tlsClient.emplace(ca->hostName());
    directTls = makeTlsGame(options, *ca);
  }
  std::vector<Proxy> proxies;
  auto add = [&](std::string name) {
    Proxy& proxy = proxies.emplace_back();
    proxy.name = std::move(name);
    proxy.world = makeWorld(options);
    proxy.game = &proxy.world->game;
    proxy.checkpoint = options.checkpoint();
    if (options.tls) {
      proxy.tls = makeTlsGame(options, *ca);
      proxy.game = proxy.tls.server.get();
      proxy.world->extraEnvironment["TAVIX_SERVER"] =
          "https://" + ca->hostName() + ":" + std::to_string(proxy.tls.port()) + "/";
      proxy.world->extraEnvironment["SSL_CERT_FILE"] = ca->caFile();
    }
  };
  add("built");
  if (!options.old.empty()) add("old");
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    Proxy& proxy = proxies[i];
    proxy.pid = proxy.world->start(i == 0 ? std::string() : options.old).pid();
    proxy.atStart = memoryOf(proxy.pid);
  }
  const GameWorld& directWorld = *proxies.front().world;
  auto fetchDirect = [&](std::string_view path, std::chrono::milliseconds deadline) {
    if (options.tls) fetchDirectlyOverTls(*tlsClient, directTls, path, deadline);
    else fetchDirectly(directWorld, path, deadline);
  };
  // With --tls, the page alone on one connection kept open: a browser's click on the game itself.
  std::unique_ptr<TlsConnection> warm;
  if (options.tls) warm = std::make_unique<TlsConnection>(*tlsClient, directTls.port(), kPageDeadline);
  auto fetchWarm = [&] {
    const std::string host = ca->hostName() + ":" + std::to_string(directTls.port());
    expectPage(warm->exchange(tavix::bench::getRequest("/bench.php", host, kCookieHeader), kPageDeadline),
               "direct page on a kept-alive connection", "item number 1<");
  };
  const std::chrono::milliseconds pace(options.paceMs);
  Pacer directPacer{pace}, warmPacer{pace};
  std::vector<Pacer> proxyPacers(proxies.size(), Pacer{pace});
  const double loadBefore = loadAverage();

  // Warm-up, back to back, then the timed pages in turns: direct, then each program.
  for (int i = 0; i < options.warmUpPages(); ++i) {
    fetchDirect("/bench.php", kPageDeadline);
    directPacer.clicked();
    if (warm) {
      fetchWarm();
      warmPacer.clicked();
    }
    for (std::size_t p = 0; p < proxies.size(); ++p) {
      proxies[p].page();
      proxyPacers[p].clicked();
    }
  }
  for (auto& proxy : proxies) proxy.atTimedStart = proxy.handshakes();
  Series direct, directWarm;
  for (int done = 0; done < options.pages; done += options.turnPages()) {
    const int turn = std::min(options.turnPages(), options.pages - done);
    timeInto(direct, turn, directPacer, [&] { fetchDirect("/bench.php", kPageDeadline); });
    if (warm) timeInto(directWarm, turn, warmPacer, fetchWarm);
    for (std::size_t p = 0; p < proxies.size(); ++p) {
      Proxy& proxy = proxies[p];
      const double cpu0 = cpuSeconds(proxy.pid);
      timeInto(proxy.timed, turn, proxyPacers[p], [&] { proxy.page(); });
      proxy.cpuSecondsTimed += cpuSeconds(proxy.pid) - cpu0;
    }
  }
  if (options.tls) {
    std::this_thread::sleep_for(kSettle);
    for (auto& proxy : proxies) proxy.atTimedEnd = proxy.handshakes();
  }
  const bool full = !options.paced();  // the sections after the timed pages
  if (full) {
    // The rest of the pages up to the last memory reading, in turns as well.
    for (bool more = true; more;) {
      more = false;
      for (auto& proxy : proxies) {
        for (int i = 0; i < options.turnPages() && proxy.served < options.total; ++i) proxy.page();
        more = more || proxy.served < options.total;
      }
    }
    for (auto& proxy : proxies) {
      proxy.atEnd = memoryOf(proxy.pid);
      const auto countStart = Clock::now();
      proxy.rowsAtEnd = pageLoadRows(*proxy.world);
      proxy.rowsCountMs = millis(Clock::now() - countStart);
    }
  }
  const double loadAfterTimed = loadAverage();

  std::vector<double> bigDirect;
  if (full) {
    // Syscalls per page, one program at a time (strace slows it down many times over).
    for (auto& proxy : proxies) proxy.syscalls = countSyscalls(proxy, kTracedPages, proxy.syscallNote);

    // The large page: direct and through each program, in turns.
    for (auto& proxy : proxies) {
      resetPeak(proxy.pid);
      proxy.bigRssBeforeKb = memoryOf(proxy.pid).rssKb;
    }
    for (int i = 0; i < kBigLoads; ++i) {
      auto t0 = Clock::now();
      fetchDirect("/big.php", kBigDeadline);
      bigDirect.push_back(millis(Clock::now() - t0));
      for (auto& proxy : proxies) {
        t0 = Clock::now();
        expectPage(getLocal(proxy.world->port, "/big.php", kCookieHeader, kBigDeadline), proxy.name + ": large page",
                   kPrinterMark);
        proxy.bigMs.push_back(millis(Clock::now() - t0));
      }
    }
    for (auto& proxy : proxies) {
      const Memory after = memoryOf(proxy.pid);
      proxy.bigPeakKb = after.peakKb;
      proxy.bigRssAfterKb = after.rssKb;
    }
  }

  std::printf("page: %d bytes; %d pages timed each way after %d warm-up pages, in turns of %d; %d cores, load "
              "average %.1f before and %.1f after the timed pages\n",
              options.pageBytes, options.pages, options.warmUpPages(), options.turnPages(),
              static_cast<int>(std::thread::hardware_concurrency()), loadBefore, loadAfterTimed);
  if (options.tls)
    std::printf("game server over TLS (a test CA); the direct fetch makes a new connection, with a full handshake, "
                "per request\n");
  if (options.paced())
    std::printf("network path: a relay adds %d ms to every connection set-up and to every chunk each way; clicks "
                "start %d ms apart (pages/s follows the pace)\n",
                options.delayMs, options.paceMs);
  std::printf("direct (page + /api.php):  %8.1f pages/s   median %7.3f ms   p99 %7.3f ms\n", direct.perSecond(),
              direct.percentile(0.5), direct.percentile(0.99));
  if (warm)
    std::printf("direct, the page alone on a kept-alive TLS connection:   median %7.3f ms   p99 %7.3f ms\n",
                directWarm.percentile(0.5), directWarm.percentile(0.99));
  const double directMedian = direct.percentile(0.5);
  printRow("", proxies, [](const Proxy& p) { return p.name.substr(0, 22); });
  printRow("pages/s through the proxy", proxies, [](const Proxy& p) { return fixed(p.timed.perSecond(), 1); });
  printRow("median latency (ms)", proxies, [](const Proxy& p) { return fixed(p.timed.percentile(0.5), 3); });
  printRow("99th percentile latency (ms)", proxies, [](const Proxy& p) { return fixed(p.timed.percentile(0.99), 3); });
  printRow("added median latency (ms)", proxies,
           [&](const Proxy& p) { return fixed(p.timed.percentile(0.5) - directMedian, 3); });
  printRow("CPU per page, user+system (ms)", proxies, [&](const Proxy& p) {
    return fixed(1000.0 * p.cpuSecondsTimed / static_cast<double>(p.timed.latenciesMs.size()), 3);
  });
  if (options.tls) {
    auto perTimedPage = [&](const Proxy& p, std::size_t Handshakes::*count) {
      return fixed(static_cast<double>(p.atTimedEnd.*count - p.atTimedStart.*count) / options.pages, 2);
    };
    printRow("full TLS handshakes per page", proxies, [&](const Proxy& p) { return perTimedPage(p, &Handshakes::full); });
    printRow("resumed TLS handshakes per page", proxies,
             [&](const Proxy& p) { return perTimedPage(p, &Handshakes::resumed); });
    const double warmMedian = directWarm.percentile(0.5);
    printRow("median click - kept-alive direct page (ms)", proxies,
             [&](const Proxy& p) { return fixed(p.timed.percentile(0.5) - warmMedian, 3); });
    printRow("median click / kept-alive direct page", proxies,
             [&](const Proxy& p) { return fixed(p.timed.percentile(0.5) / warmMedian, 2); });
  }
  if (!full) {
    std::printf("with --delay, no strace counts, memory readings or large page: at this pace they would take many "
                "minutes, and the run without --delay shows them\n");
    return 0;
  }
  auto perPage = [](const Proxy& p, std::initializer_list<const char*> names) -> std::string {
    if (!p.syscalls) return p.syscallNote;
    return fixed(static_cast<double>(callsOf(*p.syscalls, names)) / kTracedPages, 2);
  };
  printRow("threads created per page (clone)", proxies, [&](const Proxy& p) { return perPage(p, {"clone", "clone3"}); });
  printRow("write calls per page", proxies, [&](const Proxy& p) { return perPage(p, {"write", "writev", "pwrite64"}); });
  printRow("fdatasync/fsync calls per page", proxies, [&](const Proxy& p) { return perPage(p, {"fdatasync", "fsync"}); });
  printRow("futex calls per page", proxies, [&](const Proxy& p) { return perPage(p, {"futex"}); });
  printRow("files made/removed per page", proxies, [&](const Proxy& p) { return perPage(p, {"unlink", "unlinkat"}); });
  printRow("threads alive at the end", proxies, [](const Proxy& p) { return std::to_string(p.atEnd.threads); });
  printRow("rss at start (kB)", proxies, [](const Proxy& p) { return std::to_string(p.atStart.rssKb); });
  printRow(("rss after " + grouped(options.checkpoint()) + " pages (kB)").c_str(), proxies,
           [](const Proxy& p) { return std::to_string(p.atCheckpoint.rssKb); });
  printRow(("rss after " + std::to_string(options.total) + " pages (kB)").c_str(), proxies,
           [](const Proxy& p) { return std::to_string(p.atEnd.rssKb); });
  printRow("rss growth between (kB)", proxies,
           [](const Proxy& p) { return std::to_string(p.atEnd.rssKb - p.atCheckpoint.rssKb); });
  printRow("page-load rows written by then", proxies, [&](const Proxy& p) {
    return p.rowsAtEnd ? std::to_string(*p.rowsAtEnd) + " of " + std::to_string(p.served - kTracedPages)
                       : std::string("unknown");
  });
  std::printf("large page: %d bytes, %d loads each; direct (page + /api.php) median %.1f ms\n", options.bigBytes,
              kBigLoads, percentileOf(bigDirect, 0.5));
  printRow("large page through the proxy (ms)", proxies, [](const Proxy& p) { return fixed(percentileOf(p.bigMs, 0.5), 1); });
  printRow("large page: peak growth (page sizes)", proxies, [&](const Proxy& p) {
    return fixed(static_cast<double>(p.bigPeakKb - p.bigRssBeforeKb) * 1024.0 / options.bigBytes, 1);
  });
  printRow("large page: rss kept afterwards (kB)", proxies,
           [](const Proxy& p) { return std::to_string(p.bigRssAfterKb - p.bigRssBeforeKb); });

  const Proxy& built = proxies.front();
  const long growth = built.atEnd.rssKb - built.atCheckpoint.rssKb;
  const bool flat = growth <= kFlatToleranceKb;
  std::printf("built program: rss growth %ld kB between %d and %d pages: %s (tolerance %ld kB)\n", growth,
              options.checkpoint(), options.total, flat ? "flat" : "GROWS", kFlatToleranceKb);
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
