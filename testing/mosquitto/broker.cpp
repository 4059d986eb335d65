/*
 * Writes a mosquitto configuration, runs the broker as a child process and waits until its log
 * says it is running. The constructor picks a port and calls Start, trying again on failure;
 * Restart is Kill followed by Start and keeps the port chosen then. Config and log names carry
 * that port, which is how Log finds the file that Start named. Without a process, Pause and Resume
 * do nothing and Paused is false.
 */
#include "testing/mosquitto/broker.h"

#include <signal.h>

#include <stdexcept>

#include "internal/base/file.h"

namespace voq::testing::mosquitto {
namespace {

BrokerOptions UsualOptions(const Certificates& certificates) {
  BrokerOptions options;
  options.ca_file = certificates.ca.cert;
  options.cert_file = certificates.server.cert;
  options.key_file = certificates.server.key;
  return options;
}

}  // namespace

Broker::Broker(std::filesystem::path folder, BrokerOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
  // The port was free a moment ago; another test may take it first, so a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    try {
      Start();
      return;
    } catch (const std::exception&) {
      // The first four failures are swallowed whatever their cause, each followed by a new port;
      // the fifth reaches the caller.
      if (attempt == 4) throw;
    }
  }
}

Broker::Broker(std::filesystem::path folder, const Certificates& certificates)
    : Broker(std::move(folder), UsualOptions(certificates)) {}

Broker::~Broker() {
  Kill();
}

void Broker::Start() {
  const auto config = folder_ / ("mosquitto-" + std::to_string(port_) + ".conf");
  const auto log = folder_ / ("mosquitto-" + std::to_string(port_) + ".log");
  std::string text;
  text += "user root\n";  // as root, stay root: the key files are the test's own
  text += "persistence false\n";
  text += "log_dest file " + log.string() + "\n";
  text += "log_type all\n";
  text += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  text += "cafile " + options_.ca_file.string() + "\n";
  text += "certfile " + options_.cert_file.string() + "\n";
  text += "keyfile " + options_.key_file.string() + "\n";
  text += std::string("require_certificate ") + (options_.require_certificate ? "true" : "false") + "\n";
  // mosquitto 2 refuses every client of a listener without one of these (CONNACK 5).
  if (options_.require_certificate) {
    text += "use_identity_as_username true\n";
  } else {
    text += std::string("allow_anonymous ") + (options_.allow_anonymous ? "true" : "false") + "\n";
  }
  text += "tls_version " + options_.tls_version + "\n";
  text += "set_tcp_nodelay true\n";
  // These lines come after the listener line, so listener settings among them apply to that
  // listener.
  for (const auto& line : options_.extra_config) text += line + "\n";
  WriteWholeFile(config, text);

  // Only this start's lines count when looking for the "running" line.
  std::error_code ec;
  std::filesystem::remove(log, ec);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{kMosquittoBinary, "-c", config.string()},
                                            folder_ / "mosquitto.stdout");
  // A dead child ends the wait early instead of using up the bound, so a true result alone does
  // not mean the broker is up; the next check asks again.
  bool ready = WaitUntil([&] {
    if (!process_->Running()) return true;
    return internal::base::ReadFile(log).value_or("").find(" running") != std::string::npos;
  });
  if (!ready || !process_->Running()) {
    // The child's output file is opened for appending, so this text can include what earlier
    // attempts in the same folder printed.
    std::string why = internal::base::ReadFile(log).value_or("") +
                      internal::base::ReadFile(folder_ / "mosquitto.stdout").value_or("");
    process_.reset();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ":\n" + why);
  }
}

void Broker::Kill() {
  // Signal returns once the child is reaped, so the old broker has let go of its port before
  // Restart starts the next one. SIGKILL also ends a paused broker.
  if (process_) process_->Signal(SIGKILL);
  process_.reset();
}

void Broker::Pause() {
  if (process_) process_->Stop();
}

void Broker::Resume() {
  if (process_) process_->Continue();
}

bool Broker::Paused() const {
  if (!process_) return false;
  // "pid (comm) state ...": the state follows the last ')'.
  const std::string stat = internal::base::ReadFile("/proc/" + std::to_string(process_->pid()) + "/stat").value_or("");
  const auto end = stat.rfind(')');
  // In "42 (mosquitto) T 1" the last ')' is at 13 and the state at 15. An unreadable stat file
  // gives an empty string and so false.
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
}

void Broker::Restart() {
  Kill();
  Start();
}

std::string Broker::Log() const {
  // Start removes the old log, so after a Restart this holds the lines of the latest start only.
  return internal::base::ReadFile(folder_ / ("mosquitto-" + std::to_string(port_) + ".log")).value_or("");
}

}  // namespace voq::testing::mosquitto
