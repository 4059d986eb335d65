/*
 * Checks a real redis-server child from the outside: its settings, the loss of data over a
 * restart, and its death along with its owner. The last test forks an owner process that reports
 * the server's pid through a pipe, then watches that pid in /proc.
 */
#include "testing/redis/redis_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "testing/redis/redis_client.h"

namespace voq::testing::redis {
namespace {

// Gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return true;
  return state == "Z" || state == "X";
}

TEST(RedisServerTest, ServesOnItsSocketAndSavesNothing) {
  RedisServer server;
  RedisClient client(server.socket());
  // The explicit length keeps the NUL byte, which a plain literal would cut off.
  EXPECT_EQ(client.Run({"SET", "k", std::string("a\0b", 3)}).str, "OK");
  EXPECT_EQ(client.Run({"GET", "k"}).str, std::string("a\0b", 3));
  EXPECT_EQ(client.Run({"CONFIG", "GET", "port"}).texts(), (std::vector<std::string>{"port", "0"}));
  EXPECT_EQ(client.Run({"CONFIG", "GET", "save"}).texts(), (std::vector<std::string>{"save", ""}));
  EXPECT_EQ(client.Run({"CONFIG", "GET", "appendonly"}).texts(), (std::vector<std::string>{"appendonly", "no"}));
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(server.socket()));
  server.Start();
  // A new client is needed, as the first one's connection ended with the old server.
  EXPECT_EQ(RedisClient(server.socket()).Run({"EXISTS", "k"}).integer, 0);
}

TEST(RedisServerTest, DiesWithItsOwner) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner leaves without its destructors, as a crashed test would.
    RedisServer server;
    const pid_t pid = server.pid();
    (void)!write(fds[1], &pid, sizeof pid);
    _exit(0);
  }
  close(fds[1]);
  pid_t server = -1;
  ASSERT_EQ(read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(owner, &status, 0), owner);
  // The server is the owner's child, not this process's, so it is polled through /proc instead of
  // waitpid.
  EXPECT_TRUE(mosquitto::WaitUntil([&] { return Ended(server); }));
}

}  // namespace
}  // namespace voq::testing::redis
