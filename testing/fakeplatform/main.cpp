// fakeplatform: the fake platform services as a program, for end-to-end runs and the README's run
// command. It listens on the platform's real places unless told otherwise, prints one JSON line with
// its addresses when ready, and runs until SIGINT or SIGTERM.
//
//   fakeplatform [--socket-dir DIR] [--core HOST:PORT] [--app HOST:PORT] [--token NAME=TOKEN]...
//                [--auth-status STATUS] [--audit-status STATUS] [--script FILE] [--log FILE]
//                [--disk NAME=MOUNT]...
//                [--property PATH=JSON]...
//                [--agent-socket PATH]
//
// It serves a small sample device (testing/fakeplatform/sample_device.h), and passes the groups
// "/api/v1/voq" and "/api/v1/openvpn" of the application API on to the agent's socket, as the
// platform does. --property PATH=JSON: a twin property endpoint on the application API, read with
// GET and written with PUT, PATCH or POST (it replaces the sample's of the same path). Test control
// on the core API: PUT "/fake/core-db/push" writes its body, as one line, to every open
// change-event stream; PUT "/fake/audits/push" writes its body as it is to every open audit event
// stream; PUT "/fake/audits/feed?rate=N&bytes=B" pushes N events a second (category "Maintenance",
// name "softwarePackageUpdate", a detail of B bytes) until rate=0; GET "/fake/audits/streams" answers
// {"open":N,"opened":N}, the audit event streams open now and ever opened (a stream's request is
// logged as it comes, before it is open: a push reaches only the streams open by then).
// --script FILE: a JSON list of answers, each {"service": "core"|"app"|"auth"|"secrets"|"audit",
// "method", "path", "status", "body", "contentType"}. --log FILE: every request received, one JSON object a line.
// --disk NAME=MOUNT: a disk of the core API's device profile ("device/general"), in the order given.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/fakeplatform/device_general.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/fakeplatform/sample_device.h"

namespace {

using voq::testing::fakeplatform::Answer;
using voq::testing::fakeplatform::FakeDisk;
using voq::testing::fakeplatform::FakePlatform;
using voq::testing::fakeplatform::FakePlatformOptions;
using voq::testing::fakeplatform::LoggedRequest;
using voq::testing::fakeplatform::ScriptedService;

bool SplitAddress(const std::string& text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  host = text.substr(0, colon);
  return port >= 0 && port <= 65535;
}

int Usage(const std::string& problem) {
  std::cerr << "fakeplatform: " << problem << "\n"
            << "usage: fakeplatform [--socket-dir DIR] [--core HOST:PORT] [--app HOST:PORT] [--token NAME=TOKEN]...\n"
            << "                    [--auth-status STATUS] [--audit-status STATUS] [--script FILE] [--log FILE]\n"
            << "                    [--disk NAME=MOUNT]...\n"
            << "                    [--property PATH=JSON]...\n"
            << "                    [--agent-socket PATH]\n";
  return 2;
}

// A socket left behind by an earlier run would make the bind fail; only sockets are removed.
void RemoveStaleSocket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
}

bool LoadScript(const std::string& file, FakePlatform& platform, std::string& problem) {
  std::ifstream input(file);
  std::stringstream text;
  text << input.rdbuf();
  const auto list = nlohmann::json::parse(text.str(), nullptr, false);
  if (!input || list.is_discarded() || !list.is_array()) {
    problem = "cannot read the script " + file;
    return false;
  }
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    const std::string service = item.value("service", "app");
    ScriptedService* target = service == "core"      ? &platform.core()
                              : service == "auth"    ? static_cast<ScriptedService*>(&platform.auth())
                              : service == "secrets" ? static_cast<ScriptedService*>(&platform.secrets())
                              : service == "audit"   ? static_cast<ScriptedService*>(&platform.audit())
                                                     : &platform.app();
    Answer answer{.status = item.value("status", 200), .body = item.value("body", "")};
    answer.content_type = item.value("contentType", answer.content_type);
    target->script(item.value("method", "GET"), item.value("path", "/"), std::move(answer));
  }
  return true;
}

// Events at a fixed rate into the audit event streams: a load the way the platform makes it.
class AuditFeed {
 public:
  explicit AuditFeed(voq::testing::fakeplatform::AuditEvents& events) : events_(events) {}
  void start(int rate, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    feeder_ = {};  // the previous feed ends first
    if (rate <= 0) return;
    feeder_ = std::jthread([this, rate, bytes](std::stop_token stop) { run(stop, rate, bytes); });
  }
  void stop() {
    std::lock_guard lock(mutex_);
    feeder_ = {};
  }

 private:
  void run(const std::stop_token& stop, int rate, std::size_t bytes) {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    auto next = std::chrono::steady_clock::now();
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    for (long id = 1; !stop.stop_requested(); ++id) {
      const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm parts{};
      ::gmtime_r(&now, &parts);
      char stamp[32] = {};
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
      nlohmann::json event = {{"id", id},
                              {"category", "Maintenance"},
                              {"severity", "info"},
                              {"message", "softwarePackageUpdate"},
                              {"detail", std::string(bytes, 'x')},
                              {"source", "feed"},
                              {"createdAt", stamp}};
      events_.push("data:" + event.dump() + "\n\n");
      next += period;
      std::unique_lock wait_lock(wait_mutex);
      wake.wait_until(wait_lock, stop, next, [] { return false; });
    }
  }
  voq::testing::fakeplatform::AuditEvents& events_;
  std::mutex mutex_;
  std::jthread feeder_;
};

}  // namespace

int main(int argc, char** argv) {
  FakePlatformOptions options;
  std::vector<std::pair<std::string, std::string>> tokens;
  std::vector<std::pair<std::string, std::string>> properties;
  int auth_status = 200;
  int audit_status = 200;
  std::string script_file, log_file;
  std::vector<FakeDisk> disks;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--socket-dir") {
      options.socket_dir = value;
    } else if (flag == "--core") {
      if (!SplitAddress(value, options.core_host, options.core_port)) return Usage("bad address " + value);
    } else if (flag == "--app") {
      if (!SplitAddress(value, options.app_host, options.app_port)) return Usage("bad address " + value);
    } else if (flag == "--token") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return Usage("bad token " + value);
      tokens.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (flag == "--property") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return Usage("bad property " + value);
      properties.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (flag == "--auth-status") {
      auth_status = std::atoi(value.c_str());
    } else if (flag == "--audit-status") {
      audit_status = std::atoi(value.c_str());
    } else if (flag == "--script") {
      script_file = value;
    } else if (flag == "--log") {
      log_file = value;
    } else if (flag == "--disk") {
      const auto equals = value.find('=');
      if (equals == std::string::npos) return Usage("bad disk " + value);
      disks.push_back(FakeDisk{.name = value.substr(0, equals), .mount = value.substr(equals + 1)});
    } else if (flag == "--agent-socket") {
      options.agent_socket = value;
    } else {
      return Usage("unknown flag " + flag);
    }
  }

  // The signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ::mkdir(options.socket_dir.c_str(), 0755);
  for (const char* socket : {"/services.sock", "/sms.sock", "/audit.sock"})
    RemoveStaleSocket(options.socket_dir + socket);
  auto platform = FakePlatform::Start(options);
  if (!platform) {
    std::cerr << "fakeplatform: " << platform.error().message() << "\n";
    return 1;
  }
  FakePlatform& fake = **platform;
  ServeSampleDevice(fake);
  for (const auto& [name, token] : tokens) fake.auth().set_token(name, token);
  for (const auto& [path, value] : properties) fake.properties().set(path, value);
  fake.core().router().PUT("/fake/core-db/push", [&fake](voq::internal::web::Call& call) {
    fake.core_db().push_line(call.request().body);
    call.status_only(200);
  });
  fake.core().router().PUT("/fake/audits/push", [&fake](voq::internal::web::Call& call) {
    fake.audit_events().push(call.request().body);
    call.status_only(200);
  });
  fake.core().router().GET("/fake/audits/streams", [&fake](voq::internal::web::Call& call) {
    call.json_text(200, nlohmann::json{{"open", fake.audit_events().open_streams()},
                                       {"opened", fake.audit_events().opened_streams()}}
                            .dump());
  });
  AuditFeed feed(fake.audit_events());
  fake.core().router().PUT("/fake/audits/feed", [&feed](voq::internal::web::Call& call) {
    const auto number = [&call](const char* name, long fallback) {
      const auto text = call.request().query(name);
      try {
        return text ? std::stol(std::string(*text)) : fallback;
      } catch (...) {
        return fallback;
      }
    };
    feed.start(static_cast<int>(std::clamp(number("rate", 0), 0L, 100000L)),
               static_cast<std::size_t>(std::clamp(number("bytes", 1024), 0L, 1L << 20)));
    call.status_only(200);
  });
  fake.auth().set_status(auth_status);
  fake.audit().set_status(audit_status);
  if (!disks.empty()) ScriptDeviceGeneral(fake.core(), disks);
  std::string problem;
  if (!script_file.empty() && !LoadScript(script_file, fake, problem)) {
    std::cerr << "fakeplatform: " << problem << "\n";
    return 1;
  }

  std::ofstream log;
  std::mutex log_mutex;
  if (!log_file.empty()) {
    log.open(log_file, std::ios::app);
    for (ScriptedService* service :
         {static_cast<ScriptedService*>(&fake.auth()), static_cast<ScriptedService*>(&fake.secrets()),
          static_cast<ScriptedService*>(&fake.audit()), &fake.core(), &fake.app()}) {
      const std::string name = service->name();
      service->routes().set_observer([&log, &log_mutex, name](const LoggedRequest& request) {
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [key, value] : request.headers) headers.push_back({key, value});
        const nlohmann::json line = {{"service", name},
                                     {"method", request.method},
                                     {"target", request.target},
                                     {"headers", headers},
                                     {"body", request.body}};
        std::lock_guard lock(log_mutex);
        log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
      });
    }
  }

  std::cout << nlohmann::json{{"auth", fake.auth_socket()},
                              {"secrets", fake.secrets_socket()},
                              {"audit", fake.audit_socket()},
                              {"core", fake.core_address()},
                              {"app", fake.app_address()}}
                   .dump()
            << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  feed.stop();
  fake.stop();
  return 0;
}
