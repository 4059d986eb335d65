/*
 * Registers two responders that hand out the stored archive and record each uploaded form. They
 * run against this object's state under its mutex, and capture `this`, so the object must outlive
 * their use by the service.
 */
#include "testing/fakeplatform/configuration_routes.h"

#include "testing/fakeplatform/multipart.h"

namespace voq::testing::fakeplatform {
namespace {

constexpr const char* kConfiguration = "/api/v1/system/configuration";

// The reason goes into the JSON unescaped, so it must hold no quotes or backslashes.
Answer Invalid(const std::string& reason) {
  return Answer::Json(400, R"({"error":{"code":400,"message":"invalid input, err: )" + reason + R"("}})");
}

}  // namespace

ConfigurationEndpoints::ConfigurationEndpoints(ScriptedService& app) {
  auto& routes = app.routes();
  routes.respond("GET", kConfiguration, [this](const LoggedRequest&) {
    std::lock_guard lock(mutex_);
    return Answer{.status = 200, .body = archive_, .content_type = "application/x-compressed-tar"};
  });
  routes.respond("PUT", kConfiguration, [this](const LoggedRequest& request) {
    auto parts = ParseMultipartForm(request.header("Content-Type"), request.body);
    if (!parts) return Invalid("not a form");
    AppliedConfiguration applied;
    applied.authorization = request.header("Authorization");
    // Counts the parts without a file too, so a test can notice extra fields.
    applied.parts = parts->size();
    bool found = false;
    for (const auto& part : *parts) {
      // The first part with a filename is the one recorded, whatever its name; later files only
      // add to the count.
      if (!part.file_name || found) continue;
      found = true;
      applied.part_name = part.name;
      applied.file_name = *part.file_name;
      applied.content = part.data;
    }
    // A refused form returns before the push below, so applied() lists accepted ones only.
    if (!found) return Invalid("no file");
    std::lock_guard lock(mutex_);
    applied_.push_back(std::move(applied));
    return Answer::Json(200, R"({"data":"configuration applied"})");
  });
}

void ConfigurationEndpoints::set_archive(std::string bytes) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(bytes);
}

std::string ConfigurationEndpoints::archive() const {
  std::lock_guard lock(mutex_);
  return archive_;
}

std::vector<AppliedConfiguration> ConfigurationEndpoints::applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

}  // namespace voq::testing::fakeplatform
