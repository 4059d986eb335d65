#include <iostream>

#include "cmd/voqclientd/commands.h"

namespace voq::cmd {

int RunMonitor() {
  std::cout << "monitor: the console monitor is not part of this build\n";
  return 1;
}

}  // namespace voq::cmd
