#pragma once
// The platform's software-update API on the application API, as a device gives it: GET
// "system/update" (the update state; with scan=true a scan first, which stamps "checktime"),
// GET "system/update/history" and PUT "system/update" (an installation of the packages named in
// the body's list). They are responders: a test scripts a delay or a failure for any of them, and a
// script for the whole target ("/api/v1/system/update?scan=true") wins over one for the path.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakeplatform/service.h"

namespace voq::testing::fakeplatform {

// What a scan finds: the product's firmware and one security patch.
inline constexpr const char* kUpdateData =
    R"({"product":{"name":"OVX-1200","size":52428800,"currentVersion":"3.0.0","newVersion":"3.1.0",)"
    R"("category":"firmware"},"patches":[{"name":"libssl3","size":2048,"currentVersion":"3.0.11",)"
    R"("newVersion":"3.0.13","category":"security"}]})";
// The time text that a scan stamps.
inline constexpr const char* kUpdateCheckTime = "2025-03-05T13:01:57+08:00";

class UpdateEndpoints {
 public:
  explicit UpdateEndpoints(ScriptedService& app);
  UpdateEndpoints(const UpdateEndpoints&) = delete;
  UpdateEndpoints& operator=(const UpdateEndpoints&) = delete;

  // The member "data" of the update state (JSON text).
  void set_data(std::string data_json);
  // The top-level "checktime" of the update state; empty (no member) until the first scan.
  void set_checktime(std::string text);
  // The member "data" of the update history (JSON text); [] at first.
  void set_history(std::string data_json);

  // While set, every installation is answered this way (after it was recorded).
  void set_install_answer(std::optional<Answer> answer);

  // Scans asked for so far (GET with scan=true).
  [[nodiscard]] std::size_t scans() const;
  // The bodies of the installations asked for so far, in order, answered or refused.
  [[nodiscard]] std::vector<std::string> installs() const;

 private:
  Answer State(const LoggedRequest& request);

  mutable std::mutex mutex_;
  std::string data_ = kUpdateData;
  std::string checktime_;
  std::string history_ = "[]";
  std::size_t scans_ = 0;
  std::vector<std::string> installs_;
  std::optional<Answer> install_answer_;
};

}  // namespace voq::testing::fakeplatform
