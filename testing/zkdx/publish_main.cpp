// Publishes int32 values on the stand-in bus from a process of its own, the way another program on
// the device would: zkdx_publish ROOT TOPIC VALUE...
#include <cstdint>
#include <cstdlib>

#include "testing/zkdx/zkdx.h"
#include "vartek/zk_dx.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  voq::testing::zkdx::SetRoot(argv[1]);
  dx_t* provider = dx_new("zkdx_publish", nullptr);
  if (provider == nullptr) return 1;
  int failures = 0;
  for (int n = 3; n < argc; ++n) {
    const auto value = static_cast<std::int32_t>(std::atoi(argv[n]));
    failures += dx_pub_topic_instant(provider, argv[2], &value, 4, 3, 0) == 0 ? 0 : 1;
  }
  dx_destroy(provider);
  return failures == 0 ? 0 : 1;
}
