#include "internal/util/connection_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voq::internal::util {
namespace {

// A connection id becomes "<id>.json" and "<id>.db", and a folder walk takes a file's id back as its
// name up to the first ".json": an id is sound when that gives it back, inside its own folder.
TEST(ConnectionIDTest, TakesOnlyIDsThatReadBackAsThemselves) {
  for (const std::string& id :
       std::vector<std::string>{"voq-1", "aws_2", "Conn.7", "1", std::string(kMaxConnectionIDBytes, 'a')}) {
    EXPECT_TRUE(ValidConnectionID(id)) << id;
  }
  for (const std::string& id : std::vector<std::string>{
           "", ".", "..", ".json", "a.json", "a.jsonx", "a/b", "../x", ".hidden", "-x", "_x", "a b", "a\\b", "é",
           std::string(kMaxConnectionIDBytes + 1, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidConnectionID(id)) << id;
  }
}

}  // namespace
}  // namespace voq::internal::util
