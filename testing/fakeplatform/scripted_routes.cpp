/*
 * Keeps the scripted answers and the request log behind one mutex, with one condition variable for
 * everything that waits. A request passes through in three steps: record() logs it and gives a
 * ticket, answer_for() picks its answer, and hold() sits out the delay or hang using that ticket.
 * Observers and responders are copied under the lock and called outside it, so they may call back
 * into this class.
 */
#include "testing/fakeplatform/scripted_routes.h"

#include <cctype>

namespace voq::testing::fakeplatform {

std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Equal lengths also keep name[i] in range in the loop below.
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // std::tolower is undefined for negative values, which a plain char above 127 may be, hence
      // the casts.
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return {};
}

void ScriptedRoutes::script(const std::string& method, const std::string& path, Answer answer) {
  script_sequence(method, path, {std::move(answer)});
}

void ScriptedRoutes::script_sequence(const std::string& method, const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry, so scripting a route again restarts its sequence at the first answer
  // and drops a responder.
  scripts_[{method, path}] = Script{.answers = std::move(answers), .next = 0, .responder = {}};
}

void ScriptedRoutes::respond(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  scripts_[{method, path}] = Script{.answers = {}, .next = 0, .responder = std::move(responder)};
}

void ScriptedRoutes::unscript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  scripts_.erase({method, path});
}

void ScriptedRoutes::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

std::optional<Answer> ScriptedRoutes::answer_for(const LoggedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find({request.method, request.target});
    if (found == scripts_.end()) found = scripts_.find({request.method, request.path});
    if (found == scripts_.end()) return std::nullopt;
    Script& script = found->second;
    if (!script.responder) {
      // An empty sequence counts as no script; without this check, size() - 1 below would wrap
      // around.
      if (script.answers.empty()) return std::nullopt;
      const std::size_t index = std::min(script.next, script.answers.size() - 1);
      // With answers A and B, next goes 0, 1, 2 and stays there, while the index goes 0, 1, 1,
      // giving A, B, B.
      if (script.next < script.answers.size()) ++script.next;
      return script.answers[index];
    }
    responder = script.responder;
  }
  // Outside the lock: a responder may take its time or look at the log.
  return responder(request);
}

std::uint64_t ScriptedRoutes::record(LoggedRequest request) {
  std::uint64_t ticket;
  std::function<void(const LoggedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
    // Read under the same lock as the log entry, so whoever sees the request in the log and then
    // calls release() always moves the generation past this ticket.
    ticket = release_generation_;
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(request);
  return ticket;
}

void ScriptedRoutes::set_observer(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<LoggedRequest> ScriptedRoutes::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> ScriptedRoutes::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> matching;
  for (const auto& request : log_) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

bool ScriptedRoutes::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void ScriptedRoutes::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void ScriptedRoutes::release() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  changed_.notify_all();
}

bool ScriptedRoutes::hold(const Answer& answer, std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  if (answer.delay.count() > 0) {
    // Only stopping ends the delay early; a release() during it is not lost, because the hang
    // below compares generations.
    changed_.wait_for(lock, answer.delay, [&] { return stopped_; });
  }
  if (answer.hang) {
    // With ticket 0, one release() makes the generation 1 and ends this wait, even if it came
    // before the wait began. A request recorded after that has ticket 1 and waits for the next
    // release.
    changed_.wait(lock, [&] { return stopped_ || release_generation_ != ticket; });
  }
  return !stopped_;
}

void ScriptedRoutes::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace voq::testing::fakeplatform
