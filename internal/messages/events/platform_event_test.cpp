/*
 * Checks the decoder on a full event, with one key in upper case and one unknown key, and on texts
 * it must refuse.
 */
#include "internal/messages/events/platform_event.h"

#include <gtest/gtest.h>

namespace voq::internal::messages::events {
namespace {

TEST(PlatformEvent, ReadsTheAuditFields) {
  auto event = ParsePlatformEvent(
      R"({"id":12,"category":"Maintenance","severity":"notice","message":"softwarePackageUpdate",
          "detail":"updated","SOURCE":"admin","createdAt":"2023-11-14T22:13:20.5Z","extra":[1]})");
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->ID, 12);
  EXPECT_EQ(event->Category, "Maintenance");
  EXPECT_EQ(event->Severity, "notice");
  EXPECT_EQ(event->Event, "softwarePackageUpdate");
  EXPECT_EQ(event->Message, "updated");
  EXPECT_EQ(event->User, "admin");
  EXPECT_EQ(event->CreatedAt, "2023-11-14T22:13:20.5Z");

  // The first two are not JSON and the third is no object; the rest hold a member of the wrong
  // type, a fraction for the integer id included.
  for (const char* bad : {"", "{", "[1]", R"({"id":"12"})", R"({"id":1.5})", R"({"detail":{}})"}) {
    EXPECT_FALSE(ParsePlatformEvent(bad)) << bad;
  }
  // The message names the JSON type found, the field's path and the expected type.
  EXPECT_EQ(ParsePlatformEvent(R"({"id":"x"})").error().message(),
            "json: cannot unmarshal string into Go struct field PlatformEvent.id of type int");
}

}  // namespace
}  // namespace voq::internal::messages::events
