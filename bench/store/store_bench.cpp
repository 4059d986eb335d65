// Store-and-forward throughput and syncs beside raw SQLite on the same disk:
//   RawInsert/<bytes>     INSERTs into the store's table with the store's pragmas, all in one
//                          transaction;
//   StoreWhileDown/<bytes> a connection that is down hands messages back through the real worker to
//                          the engine, which writes what arrived together in one transaction (the
//                          link-down path end to end);
//   RawDrain              20,000 rows read a page at a time in creation order, each page's rows
//                          deleted by id in one transaction;
//   StoreDrain            the engine, with the daemon's own intervals (a pass every 5 s), sends
//                          20,000 stored rows to a connection that takes them at once and deletes
//                          what each page sent. Its rate is that of the pass that re-sends, from the
//                          first delivery to the empty table; first_pass_s is the wait before it.
// Rates are rows per second; fsyncs_per_row counts the process's fsync and fdatasync calls (SQLite's
// own, directory syncs included) per row written or deleted; peak_rss_growth_kb is the largest
// growth of resident memory during the timed part, sampled every 5 ms. The closing "ratio" lines
// divide the store's numbers by the baseline's; the "figure" lines give the syncs per message.
//
// Syncs cost what the disk makes them cost: the files go to VOQ_BENCH_STORE_DIR, by default the
// folder of this program (a build tree on a real disk), never a tmpfs unless asked. The process
// pins itself (and so the baseline beside the store) to the first two processors it may use, and
// repeats each case three times unless told otherwise.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "internal/util/settings.h"
#include "pkg/ipc/json.h"
#include "pkg/remote/worker.h"
#include "plugin/store/database/sync_counter.h"
#include "plugin/store/database/test_platform.h"
#include "plugin/store/database/time_text.h"
#include "plugin/store/storer.h"
#include "plugin/store/test_connection.h"

namespace {

using namespace std::chrono_literals;
using namespace voq;
namespace fs = std::filesystem;
using plugin::store::testing::TestConnection;

constexpr int kDrainRows = 20000;

// The platform with one disk in a temporary folder, the settings, and the real worker.
struct Site {
  Site() {
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = (platform.folder() / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (platform.folder() / "remotectrl.sock").string();
    setting.ConfigFolderPath = (platform.folder() / "conf").string();
    setting.OrvantaGatewayMode = true;
    internal::util::SetCloudSettingForTesting(setting);
    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    worker = pkg::remote::Worker::Manager(options);
    worker->Start((platform.folder() / "ready").string());
  }
  ~Site() {
    engine.reset();
    connection.reset();
    worker->Stop();
    worker.reset();
  }
  [[nodiscard]] fs::path Database() const { return platform.folder() / "disk" / "orvanta_cloud_store" / "voq-1.db"; }

  void StartConnection(bool up) {
    connection = std::make_unique<TestConnection>(internal::util::GetCloudSetting().RemoteCtrlUnixSock, "voq-1");
    connection->SetKeepDeliveries(false);
    if (!connection->Start()) std::abort();
    // The state goes to the worker's API, which knows the connection only once its streams have
    // registered; on more than one processor that can come after Start returns.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!worker->GetClientPool().Get("voq-1")) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(1ms);
    }
    if (up && !connection->SetUp(true)) std::abort();
  }
  // The daemon's own intervals: the options' defaults.
  void StartEngine() {
    plugin::store::StorerOptions options;
    options.new_log = [] {
      auto log = internal::util::LogNew();
      log.logger()->set_level(spdlog::level::warn);
      return log;
    };
    engine = std::make_unique<plugin::store::Storer>("voq-1", "", options);
    auto& conf = engine->Conf();
    conf.Enable = true;
    conf.TargetDiskName = "Disk";
    conf.DesiredDiskCacheSizeMB = 100000;
    conf.TimeToLiveSec = 0;
    engine->start(*worker);
  }
  bool Registered() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!connection->Registered()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  plugin::store::testing::TestPlatform platform{
      {::voq::testing::fakeplatform::FakeDisk{.name = "Disk", .mount = "disk"}}};
  std::unique_ptr<pkg::remote::Worker> worker;
  std::unique_ptr<TestConnection> connection;
  std::unique_ptr<plugin::store::Storer> engine;
};

// A database with the store's table and pragmas, as the engine opens it.
std::unique_ptr<SQLite::Database> OpenLikeTheStore(const fs::path& path) {
  fs::create_directories(path.parent_path());
  auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  db->exec("PRAGMA auto_vacuum = FULL");
  db->exec("PRAGMA synchronous = FULL");
  db->exec(R"(CREATE TABLE IF NOT EXISTS "messages" ("id" integer PRIMARY KEY AUTOINCREMENT, "msgData" varchar(255),)"
           R"( "mid" bigint, "created" datetime))");
  db->exec(R"(CREATE INDEX IF NOT EXISTS "idx_messages_created_id" ON "messages" ("created", "id"))");
  return db;
}

std::string MessageText(std::int64_t id, std::size_t bytes) {
  auto message = plugin::store::testing::Message(id, 1'700'000'000'000 + id, std::string(bytes, 'x'));
  return pkg::ipc::JSONText(pkg::ipc::ToJSON(message));
}

std::int64_t Count(const plugin::store::Storer& engine) {
  return engine.DB() ? engine.DB()->GetCount().value_or(0) : 0;
}

// Syncs per row over the timed part.
class SyncsPerRow {
 public:
  explicit SyncsPerRow(int rows) : rows_(rows), begin_(plugin::store::testing::SyncCalls()) {}
  [[nodiscard]] double Value() const {
    return static_cast<double>(plugin::store::testing::SyncCalls() - begin_) / static_cast<double>(rows_);
  }

 private:
  int rows_;
  std::int64_t begin_;
};

void Fill(SQLite::Database& db, int rows, std::size_t bytes) {
  SQLite::Transaction transaction(db);
  SQLite::Statement insert(db, R"(INSERT INTO "messages" ("msgData", "mid", "created") VALUES (?, ?, ?))");
  for (int i = 1; i <= rows; ++i) {
    insert.bind(1, MessageText(i, bytes));
    insert.bind(2, static_cast<int64_t>(i));
    insert.bind(3, plugin::store::database::DatabaseTime(1'700'000'000 + i / 100));
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

int RowsFor(std::size_t bytes) {
  return bytes > 4096 ? 200 : 1000;
}

void BM_RawInsert(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int rows = RowsFor(bytes);
  for (auto _ : state) {
    plugin::store::testing::TempFolder folder("store-bench");
    auto db = OpenLikeTheStore(folder.path() / "voq-1.db");
    SQLite::Statement insert(*db, R"(INSERT INTO "messages" ("msgData", "mid", "created") VALUES (?, ?, ?))");
    std::vector<std::string> texts;
    for (int i = 0; i < rows; ++i) texts.push_back(MessageText(i, bytes));
    const SyncsPerRow syncs(rows);
    // CPU of the timed part only: the set-up (filling, starting the worker) is not the rate's.
    const voq::bench::support::ProcessCpu process_cpu;
    const auto begin = std::chrono::steady_clock::now();
    SQLite::Transaction transaction(*db);
    for (int i = 0; i < rows; ++i) {
      insert.bind(1, texts[static_cast<std::size_t>(i)]);
      insert.bind(2, static_cast<int64_t>(i));
      insert.bind(3, plugin::store::database::DatabaseTime(1'700'000'000 + i));
      insert.exec();
      insert.reset();
    }
    transaction.commit();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    process_cpu.Report(state, rows);
    state.counters["fsyncs_per_row"] = syncs.Value();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_StoreWhileDown(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int rows = RowsFor(bytes);
  for (auto _ : state) {
    Site site;
    site.StartConnection(false);
    site.StartEngine();
    if (!site.Registered()) {
      state.SkipWithError("the store did not register");
      return;
    }
    std::vector<pkg::ipc::MessageData> messages;
    for (int i = 0; i < rows; ++i) {
      messages.push_back(plugin::store::testing::Message(i, 1'700'000'000'000 + i, std::string(bytes, 'x')));
    }
    const SyncsPerRow syncs(rows);
    // CPU of the timed part only: the set-up (filling, starting the worker) is not the rate's.
    const voq::bench::support::ProcessCpu process_cpu;
    const auto begin = std::chrono::steady_clock::now();
    for (const auto& message : messages) (void)site.connection->HandBack(message);
    // Each look counts the table under the database lock: not so often that it slows the writes.
    while (Count(*site.engine) < rows) std::this_thread::sleep_for(5ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    process_cpu.Report(state, rows);
    state.counters["fsyncs_per_row"] = syncs.Value();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_RawDrain(benchmark::State& state) {
  long growth = 0;
  for (auto _ : state) {
    plugin::store::testing::TempFolder folder("store-bench");
    Fill(*OpenLikeTheStore(folder.path() / "voq-1.db"), kDrainRows, 1024);
    // Opened again, as the engine opens it: both start with a cold page cache.
    auto db = OpenLikeTheStore(folder.path() / "voq-1.db");
    const bench::support::PeakMemory peak;
    const SyncsPerRow syncs(kDrainRows);
    // CPU of the timed part only: the set-up (filling, starting the worker) is not the rate's.
    const voq::bench::support::ProcessCpu process_cpu;
    const auto begin = std::chrono::steady_clock::now();
    SQLite::Statement page(*db, R"(SELECT "id", "msgData" FROM "messages" ORDER BY "created", "id" LIMIT 100)");
    SQLite::Statement remove(*db, R"(DELETE FROM "messages" WHERE "id" = ?)");
    std::size_t sent_bytes = 0;
    for (bool more = true; more;) {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      while (page.executeStep()) rows.emplace_back(page.getColumn(0).getInt64(), page.getColumn(1).getString());
      page.reset();
      more = !rows.empty();
      SQLite::Transaction transaction(*db);
      for (const auto& [id, text] : rows) {
        sent_bytes += text.size();
        remove.bind(1, static_cast<int64_t>(id));
        remove.exec();
        remove.reset();
      }
      transaction.commit();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    process_cpu.Report(state, kDrainRows);
    state.counters["fsyncs_per_row"] = syncs.Value();
    growth = peak.GrowthKb();
    benchmark::DoNotOptimize(sent_bytes);
  }
  state.SetItemsProcessed(state.iterations() * kDrainRows);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
}

void BM_StoreDrain(benchmark::State& state) {
  long growth = 0;
  for (auto _ : state) {
    Site site;
    {
      auto db = OpenLikeTheStore(site.Database());
      Fill(*db, kDrainRows, 1024);
    }
    site.StartConnection(true);
    const bench::support::PeakMemory peak;
    const auto started = std::chrono::steady_clock::now();
    site.StartEngine();
    // The first pass comes after the daemon's 5 s; the rate is that of the pass that drains.
    while (site.connection->DeliveredCount() == 0) std::this_thread::sleep_for(1ms);
    // CPU of the timed part only: the set-up (filling, starting the worker) is not the rate's.
    const voq::bench::support::ProcessCpu process_cpu;
    const auto begin = std::chrono::steady_clock::now();
    const SyncsPerRow syncs(kDrainRows);
    while (site.connection->DeliveredCount() < static_cast<std::size_t>(kDrainRows)) std::this_thread::sleep_for(1ms);
    while (Count(*site.engine) > 0) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    process_cpu.Report(state, kDrainRows);
    state.counters["fsyncs_per_row"] = syncs.Value();
    state.counters["first_pass_s"] = std::chrono::duration<double>(begin - started).count();
    growth = peak.GrowthKb();
  }
  state.SetItemsProcessed(state.iterations() * kDrainRows);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
}

// The files go to a real disk, and the store and its baseline share the same two processors.
void PrepareSite(const char* program) {
  std::string folder;
  if (const char* chosen = ::getenv("VOQ_BENCH_STORE_DIR"); chosen != nullptr && *chosen != '\0') {
    folder = chosen;
  } else {
    folder = fs::absolute(fs::path(program)).parent_path().string();
  }
  ::setenv("TMPDIR", folder.c_str(), 1);
  struct statfs info {};
  constexpr long kTmpfsMagic = 0x01021994;
  const bool memory = ::statfs(folder.c_str(), &info) == 0 && static_cast<long>(info.f_type) == kTmpfsMagic;
  std::printf("store files in %s%s\n", folder.c_str(), memory ? " (tmpfs: syncs cost nothing there)" : "");
  if (const std::string cpus = bench::support::PinToFirstProcessors(2); !cpus.empty()) {
    std::printf("pinned to processors %s\n", cpus.c_str());
  }
}

BENCHMARK(BM_RawInsert)->Arg(1024)->Arg(128 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWhileDown)->Arg(1024)->Arg(128 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using voq::bench::support::Goal;
  using voq::bench::support::Reporter;
  PrepareSite(argv[0]);
  // Three runs of each case unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  if (std::none_of(args.begin(), args.end(),
                   [](const char* arg) { return std::string_view(arg).starts_with("--benchmark_repetitions"); })) {
    args.push_back(repetitions.data());
  }
  int count = static_cast<int>(args.size());
  return voq::bench::support::RunBenchmarks(count, args.data(), [](const Reporter& reporter) {
    reporter.Ratio("store while down, 1 KiB", "BM_StoreWhileDown/1024", "BM_RawInsert/1024");
    reporter.Ratio("store while down, 128 KiB", "BM_StoreWhileDown/131072", "BM_RawInsert/131072");
    // The re-send deletes a page's rows only once the connection has answered the mark after them;
    // before it did (commit 368e5fb) the ratios read 0.464 and 5.07 (medians), and the answers may
    // cost it a fifth of its rate at most.
    reporter.Ratio("drain rows (0.464 before the re-send awaited answers)", "BM_StoreDrain", "BM_RawDrain",
                   "items_per_second", Goal::AtLeast(0.8 * 0.464));
    reporter.Ratio("drain peak memory growth (5.07 before the re-send awaited answers)", "BM_StoreDrain",
                   "BM_RawDrain", "peak_rss_growth_kb", Goal::AtMost(5.07));
    // Four syncs per message before the engine wrote and deleted in batches.
    reporter.Figure("store fsyncs per stored message, 1 KiB", "BM_StoreWhileDown/1024", "fsyncs_per_row", "",
                    Goal::AtMost(0.5));
    reporter.Figure("raw SQLite fsyncs per row, 1 KiB, one transaction", "BM_RawInsert/1024", "fsyncs_per_row", "");
    reporter.Figure("store fsyncs per stored message, 128 KiB", "BM_StoreWhileDown/131072", "fsyncs_per_row", "",
                    Goal::AtMost(0.5));
    reporter.Figure("store fsyncs per re-sent message", "BM_StoreDrain", "fsyncs_per_row", "", Goal::AtMost(0.5));
    reporter.Figure("raw SQLite fsyncs per drained row, a transaction per page", "BM_RawDrain", "fsyncs_per_row", "");
    reporter.Figure("store wait for its first pass", "BM_StoreDrain", "first_pass_s", "s");
  });
}
