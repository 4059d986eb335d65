// fakecloud: the fake cloud service API as a program, for end-to-end runs. It listens with HTTPS on
// the address given (the agent's cloud host names are mapped to it inside the test's sandbox),
// prints one JSON line with its addresses and files when ready, and runs until SIGINT or SIGTERM.
//
//   fakecloud --pki DIR [--name DNS:NAME]... | --cert FILE --key FILE --enrolment-ca-cert FILE --enrolment-ca-key FILE
//             [--device-ca-cert FILE --device-ca-key FILE]
//             [--listen HOST:PORT] [--backend HOST:PORT] [--download-base URL]
//             [--register-listen HOST:PORT] [--endpoint HOST] [--register-reply KIND]
//             [--account EMAIL:PASSWORD:TOKEN]... [--project NAME:ID[:TYPE[:ORGANIZATION]]]...
//             [--script FILE] [--log FILE]
//
// --pki DIR makes the test PKI in DIR with openssl (the root that clients must trust is
// DIR/cloud-root.crt, the device CA DIR/device-ca.crt); --name replaces the server certificate's
// names. With a device CA the registration service listens on --register-listen (default
// 127.0.0.1:0; "service": also on the service API's port, for clients that present an enrolment
// certificate), answers --endpoint (default localhost) as the MQTT endpoint and behaves as
// --register-reply says: register (default), renew, deleted, retired, server-error,
// no-device-certificate or hang. --script FILE: a JSON list of
// answers, each {"method", "path", "status", "body", "contentType"}. --log FILE: every request
// received, one JSON object a line.
#include <csignal>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fakecloud/fake_cloud.h"
#include "testing/fakecloud/pki.h"

namespace {

using voq::testing::fakecloud::Answer;
using voq::testing::fakecloud::FakeCloud;
using voq::testing::fakecloud::FakeCloudOptions;
using voq::testing::fakecloud::LoggedRequest;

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

std::vector<std::string> SplitColons(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

bool ParseReply(const std::string& text, voq::testing::fakecloud::RegisterReply& reply) {
  using voq::testing::fakecloud::RegisterReply;
  const std::pair<const char*, RegisterReply> kinds[] = {
      {"register", RegisterReply::Register},
      {"renew", RegisterReply::Renew},
      {"deleted", RegisterReply::Deleted},
      {"retired", RegisterReply::Retired},
      {"server-error", RegisterReply::ServerError},
      {"no-device-certificate", RegisterReply::NoDeviceCertificate},
      {"hang", RegisterReply::Hang},
  };
  for (const auto& [name, kind] : kinds) {
    if (text == name) {
      reply = kind;
      return true;
    }
  }
  return false;
}

int Usage(const std::string& problem) {
  std::cerr << "fakecloud: " << problem << "\n"
            << "usage: fakecloud --pki DIR [--name DNS:NAME]... | --cert FILE --key FILE --enrolment-ca-cert FILE\n"
            << "                 --enrolment-ca-key FILE [--device-ca-cert FILE --device-ca-key FILE]\n"
            << "                 [--listen HOST:PORT] [--backend HOST:PORT] [--download-base URL]\n"
            << "                 [--register-listen HOST:PORT] [--endpoint HOST] [--register-reply KIND]\n"
            << "                 [--account EMAIL:PASSWORD:TOKEN]...\n"
            << "                 [--project NAME:ID[:TYPE[:ORGANIZATION]]]... [--script FILE] [--log FILE]\n";
  return 2;
}

bool LoadScript(const std::string& file, FakeCloud& cloud) {
  std::ifstream input(file);
  std::stringstream text;
  text << input.rdbuf();
  const auto list = nlohmann::json::parse(text.str(), nullptr, false);
  if (!input || list.is_discarded() || !list.is_array()) return false;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    Answer answer{.status = item.value("status", 200), .body = item.value("body", "")};
    answer.content_type = item.value("contentType", answer.content_type);
    cloud.script(item.value("method", "GET"), item.value("path", "/"), std::move(answer));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FakeCloudOptions options;
  std::string pki_folder, script_file, log_file;
  std::vector<std::string> names, accounts, projects;
  auto register_reply = voq::testing::fakecloud::RegisterReply::Register;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--pki") {
      pki_folder = value;
    } else if (flag == "--name") {
      names.push_back(value);
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--enrolment-ca-cert") {
      options.enrolment_ca_cert_file = value;
    } else if (flag == "--enrolment-ca-key") {
      options.enrolment_ca_key_file = value;
    } else if (flag == "--device-ca-cert") {
      options.device_ca_cert_file = value;
    } else if (flag == "--device-ca-key") {
      options.device_ca_key_file = value;
    } else if (flag == "--register-listen" && value == "service") {
      options.register_on_service_port = true;
    } else if (flag == "--register-listen") {
      if (!SplitAddress(value, options.register_host, options.register_port)) return Usage("bad address " + value);
    } else if (flag == "--endpoint") {
      options.iot_endpoint = value;
    } else if (flag == "--register-reply") {
      if (!ParseReply(value, register_reply)) return Usage("unknown reply " + value);
    } else if (flag == "--listen") {
      if (!SplitAddress(value, options.host, options.port)) return Usage("bad address " + value);
    } else if (flag == "--backend") {
      if (!SplitAddress(value, options.backend_host, options.backend_port)) return Usage("bad address " + value);
    } else if (flag == "--download-base") {
      options.download_base = value;
    } else if (flag == "--account") {
      accounts.push_back(value);
    } else if (flag == "--project") {
      projects.push_back(value);
    } else if (flag == "--script") {
      script_file = value;
    } else if (flag == "--log") {
      log_file = value;
    } else {
      return Usage("unknown flag " + flag);
    }
  }

  std::string root_file;
  if (!pki_folder.empty()) {
    try {
      const auto pki = names.empty() ? voq::testing::fakecloud::MakeCloudPKI(pki_folder)
                                     : voq::testing::fakecloud::MakeCloudPKI(pki_folder, names);
      options.cert_file = pki.server.cert.string();
      options.key_file = pki.server.key.string();
      options.enrolment_ca_cert_file = pki.enrolment_ca.cert.string();
      options.enrolment_ca_key_file = pki.enrolment_ca.key.string();
      options.device_ca_cert_file = pki.device_ca.cert.string();
      options.device_ca_key_file = pki.device_ca.key.string();
      root_file = pki.root.cert.string();
    } catch (const std::exception& error) {
      std::cerr << "fakecloud: " << error.what() << "\n";
      return 1;
    }
  }
  if (options.cert_file.empty() || options.key_file.empty() || options.enrolment_ca_cert_file.empty() ||
      options.enrolment_ca_key_file.empty()) {
    return Usage("give --pki or all four certificate files");
  }

  // The signals are taken by sigwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto started = FakeCloud::Start(options);
  if (!started) {
    std::cerr << "fakecloud: " << started.error().message() << "\n";
    return 1;
  }
  FakeCloud& cloud = **started;
  if (cloud.registration() != nullptr) cloud.registration()->set_reply(register_reply);
  for (const auto& account : accounts) {
    const auto parts = SplitColons(account);
    if (parts.size() != 3) return Usage("bad account " + account);
    cloud.add_account({parts[0], parts[1], parts[2]});
  }
  for (const auto& project : projects) {
    const auto parts = SplitColons(project);
    if (parts.size() < 2 || parts.size() > 4) return Usage("bad project " + project);
    voq::testing::fakecloud::CloudProject entry{.name = parts[0], .id = parts[1]};
    if (parts.size() > 2) entry.type = parts[2];
    if (parts.size() > 3) entry.organization = parts[3];
    cloud.add_project(std::move(entry));
  }
  if (!script_file.empty() && !LoadScript(script_file, cloud)) {
    std::cerr << "fakecloud: cannot read the script " << script_file << "\n";
    return 1;
  }

  std::ofstream log;
  std::mutex log_mutex;
  if (!log_file.empty()) {
    log.open(log_file, std::ios::app);
    const auto observer = [&log, &log_mutex](const LoggedRequest& request) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [key, value] : request.headers) headers.push_back({key, value});
      const nlohmann::json line = {
          {"method", request.method}, {"target", request.target}, {"headers", headers}, {"body", request.body}};
      std::lock_guard lock(log_mutex);
      log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    };
    cloud.routes().set_observer(observer);
    if (cloud.registration() != nullptr) cloud.registration()->routes().set_observer(observer);
  }

  nlohmann::json ready = {{"https", options.host + ":" + std::to_string(cloud.https_port())},
                          {"plain", cloud.plain_base()},
                          {"root", root_file}};
  if (cloud.registration() != nullptr) {
    ready["register"] = options.register_host + ":" + std::to_string(cloud.registration()->https_port());
  }
  std::cout << ready.dump() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  cloud.stop();
  cloud.routes().set_observer({});
  if (cloud.registration() != nullptr) cloud.registration()->routes().set_observer({});
  return 0;
}
