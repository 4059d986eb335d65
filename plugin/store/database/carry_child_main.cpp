// store_carry_child: opens a connection's store database as the engine does, and stops dead at one
// step of the carry-over of a damaged file, for the store's crash tests.
//
//   store_carry_child CORE_ADDRESS STEP COUNT
//
// The platform's core API at CORE_ADDRESS lists the disks; the database is "voq-1.db" on the disk
// "System", in gateway mode. When the carry-over reaches STEP (the number of a CarryStep) for the
// COUNT-th time, the program writes the line "reached" to standard output and waits there until
// standard input ends (the test kills it first). It exits with 0 when the open ends before that,
// 1 when the open fails, 2 on bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "plugin/store/database/sqlite_db.h"

int main(int argc, char** argv) {
  using voq::plugin::store::database::CarryStep;
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_carry_child CORE_ADDRESS STEP COUNT\n");
    return 2;
  }
  const int wanted = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  voq::corvane::pkg::orvanta::Defaults defaults;
  defaults.core_address = argv[1];
  defaults.request_bound = std::chrono::seconds(5);
  const voq::corvane::pkg::orvanta::ScopedDefaults platform(std::move(defaults));
  auto setting = voq::internal::util::DefaultCloudSetting(false, "");
  setting.OrvantaGatewayMode = true;
  voq::internal::util::SetCloudSettingForTesting(setting);

  voq::plugin::store::database::SqliteDB db("System", "voq-1.db", voq::internal::util::LogNew());
  int seen = 0;
  db.ObserveCarryForTesting([&](CarryStep step) {
    if (static_cast<int>(step) != wanted || ++seen != count) return;
    std::fputs("reached\n", stdout);
    std::fflush(stdout);
    // Until the test kills it; a test that is gone closes the pipe, and then nothing is left to do.
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(3);
  });
  return db.Open() ? 0 : 1;
}
