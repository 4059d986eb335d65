/*
 * Checks the order in which the sources of a user's name are tried, and the fallback when none
 * gives one. Requests are built from bare header lists, with no server involved. The fixture
 * supplies an account store whose "admin" user provides a real id to look up.
 */
#include "corvane/internal/server/user.h"

#include <gtest/gtest.h>

#include "corvane/sysman/users/store_test_fixture.h"
#include "corvane/sysman/users/user.h"

namespace voq::corvane::internal::server {
namespace {

using ::voq::internal::web::Headers;
using ::voq::internal::web::Request;

Request WithHeaders(Headers headers) {
  Request request;
  request.headers = std::move(headers);
  return request;
}

class UserNameTest : public sysman::users::StoreTest {
 protected:
  // A failed lookup is recorded as a test failure but does not stop the test, so the id returned
  // then means nothing.
  std::int64_t AdminID() {
    sysman::users::User admin;
    admin.Name = "admin";
    EXPECT_TRUE(admin.GetByName());
    return admin.ID;
  }
};

TEST_F(UserNameTest, HeadersInTheirOrderThenTheAccountStore) {
  const std::string admin = std::to_string(AdminID());
  struct Case {
    Headers headers;
    std::string name;
  };
  for (const Case& c : {
           // The first three rows empty or drop one source at a time so that the next gets its
           // turn. The row of twenty nines exceeds the int64 maximum of 9223372036854775807 and
           // fails in the parser, before the store is asked.
           Case{{{"X-Auth-Servicename", "pellix"}, {"X-Auth-Username", "bob"}, {"X-Auth-Uid", admin}}, "pellix"},
           Case{{{"X-Auth-Servicename", ""}, {"X-Auth-Username", "bob"}, {"X-Auth-Uid", admin}}, "bob"},
           Case{{{"X-Auth-Username", ""}, {"X-Auth-Uid", admin}}, "admin"},
           Case{{{"x-auth-uid", "+" + admin}}, "admin"},
           Case{{{"X-Auth-Uid", "abc"}}, "System"},
           Case{{{"X-Auth-Uid", admin + "x"}}, "System"},
           Case{{{"X-Auth-Uid", " " + admin}}, "System"},
           Case{{{"X-Auth-Uid", "+-" + admin}}, "System"},
           Case{{{"X-Auth-Uid", "4242"}}, "System"},
           Case{{{"X-Auth-Uid", "0"}}, "System"},
           Case{{{"X-Auth-Uid", "99999999999999999999"}}, "System"},
           Case{{}, "System"},
       }) {
    // The last header's value identifies the failing row; back() may not be called on an empty
    // list.
    EXPECT_EQ(GetUserName(WithHeaders(c.headers)), c.name) << (c.headers.empty() ? "" : c.headers.back().second);
  }
  EXPECT_EQ(GetUserOrigin(WithHeaders({{"X-Real-IP", "192.168.3.7"}})), "192.168.3.7");
  EXPECT_EQ(GetUserOrigin(Request{}), "");
}

TEST_F(UserNameTest, AStoreThatCannotBeOpenedNamesNobody) {
  // The id is fetched while the store still opens.
  const std::string admin = std::to_string(AdminID());
  // The users folder becomes a plain file: the database can no longer be opened.
  settings_.users_folder = (root_ / "not-a-folder").string();
  WriteText(settings_.users_folder, "x");
  UseSettings();
  EXPECT_EQ(GetUserName(WithHeaders({{"X-Auth-Uid", admin}})), "System");
}

}  // namespace
}  // namespace voq::corvane::internal::server
