// The tests' root command with the tag hub's tree: `pellixroot pellix daemon|sub|pub ...`.
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/hubroot/test_root.h"
#include "vartek/dx_bridge.h"

int main(int argc, char** argv) {
  // The bus library reads its folder from the environment; the bridge is told the same one.
  if (const char* bus = std::getenv("ZK_DX_SHM_DIR"); bus != nullptr && bus[0] != '\0') dx_bridge_set_shm_root(bus);
  const char* socket = std::getenv("PELLIX_SOCKET");
  return voq::testing::hubroot::Run(std::vector<std::string>(argv + 1, argv + argc),
                                    socket != nullptr ? socket : voq::testing::hubroot::kDefaultSocket);
}
