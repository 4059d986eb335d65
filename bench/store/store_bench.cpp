// Store-and-forward throughput beside raw SQLite on the same disk:
//   RawInsert/<bytes>     autocommit INSERTs into the store's table with the store's pragmas;
//   StoreWhileDown/<bytes> a connection that is down hands messages back through the real worker to
//                          the engine, which writes one row each (the link-down path end to end);
//   RawDrain              20,000 rows read a page at a time in creation order, each deleted by id;
//   StoreDrain            the engine sends 20,000 stored rows to a connection that takes them at
//                          once, deleting each after its send.
// Rates are rows per second; peak_rss_growth_kb is the largest growth of resident memory during the
// timed part, sampled every 5 ms. The closing "ratio" lines divide the store's numbers by the
// baseline's.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "internal/util/settings.h"
#include "pkg/ipc/json.h"
#include "pkg/remote/worker.h"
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
    readers.reset();
  }
  [[nodiscard]] fs::path Database() const { return platform.folder() / "disk" / "orvanta_cloud_store" / "voq-1.db"; }

  void StartConnection(bool up) {
    connection = std::make_unique<TestConnection>(internal::util::GetCloudSetting().RemoteCtrlUnixSock, "voq-1");
    connection->SetKeepDeliveries(false);
    if (!connection->Start()) std::abort();
    if (up && !connection->SetUp(true)) std::abort();
  }
  void StartEngine() {
    plugin::store::StorerOptions options;
    options.pass_interval = 10ms;
    options.new_log = [] {
      auto log = internal::util::LogNew();
      log.logger()->set_level(spdlog::level::warn);
      return log;
    };
    engine = std::make_unique<plugin::store::Storer>("voq-1", "", readers, options);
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
  std::shared_ptr<plugin::store::StreamReaders> readers = std::make_shared<plugin::store::StreamReaders>();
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
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < rows; ++i) {
      insert.bind(1, texts[static_cast<std::size_t>(i)]);
      insert.bind(2, static_cast<int64_t>(i));
      insert.bind(3, plugin::store::database::DatabaseTime(1'700'000'000 + i));
      insert.exec();
      insert.reset();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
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
    const auto begin = std::chrono::steady_clock::now();
    for (const auto& message : messages) (void)site.connection->HandBack(message);
    while (site.engine->DB()->GetCount() < rows) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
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
    const auto begin = std::chrono::steady_clock::now();
    SQLite::Statement page(*db, R"(SELECT "id", "msgData" FROM "messages" ORDER BY "created", "id" LIMIT 100)");
    SQLite::Statement remove(*db, R"(DELETE FROM "messages" WHERE "id" = ?)");
    std::size_t sent_bytes = 0;
    for (bool more = true; more;) {
      std::vector<std::pair<std::int64_t, std::string>> rows;
      while (page.executeStep()) rows.emplace_back(page.getColumn(0).getInt64(), page.getColumn(1).getString());
      page.reset();
      more = !rows.empty();
      for (const auto& [id, text] : rows) {
        sent_bytes += text.size();
        remove.bind(1, static_cast<int64_t>(id));
        remove.exec();
        remove.reset();
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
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
    const auto begin = std::chrono::steady_clock::now();
    site.StartEngine();
    while (site.connection->DeliveredCount() < static_cast<std::size_t>(kDrainRows)) std::this_thread::sleep_for(1ms);
    while (site.engine->DB()->GetCount() > 0) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    growth = peak.GrowthKb();
  }
  state.SetItemsProcessed(state.iterations() * kDrainRows);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(growth);
}

BENCHMARK(BM_RawInsert)->Arg(1024)->Arg(128 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWhileDown)->Arg(1024)->Arg(128 * 1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using voq::bench::support::Reporter;
  return voq::bench::support::RunBenchmarks(argc, argv, [](const Reporter& reporter) {
    reporter.Ratio("store while down, 1 KiB", "BM_StoreWhileDown/1024", "BM_RawInsert/1024");
    reporter.Ratio("store while down, 128 KiB", "BM_StoreWhileDown/131072", "BM_RawInsert/131072");
    reporter.Ratio("drain rows", "BM_StoreDrain", "BM_RawDrain");
    reporter.Ratio("drain peak memory growth", "BM_StoreDrain", "BM_RawDrain", "peak_rss_growth_kb");
  });
}
