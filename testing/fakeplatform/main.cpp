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
// --property PATH=JSON: a twin property endpoint on the application API, read with GET and written
// with PUT, PATCH or POST. Test control on the core API: PUT "/fake/core-db/push" writes its body,
// as one line, to every open change-event stream.
// --script FILE: a JSON list of answers, each {"service": "core"|"app"|"auth"|"secrets"|"audit",
// "method", "path", "status", "body", "contentType"}. --log FILE: every request received, one JSON object a line.
// --disk NAME=MOUNT: a disk of the core API's device profile ("device/general"), in the order given.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/fakeplatform/device_general.h"
#include "testing/fakeplatform/fake_platform.h"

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
  for (const auto& [name, token] : tokens) fake.auth().set_token(name, token);
  for (const auto& [path, value] : properties) fake.properties().set(path, value);
  fake.core().router().PUT("/fake/core-db/push", [&fake](voq::internal::web::Call& call) {
    fake.core_db().push_line(call.request().body);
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
  fake.stop();
  return 0;
}
