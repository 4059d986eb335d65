#pragma once
// For the store's tests: a cloud connection's stand-in on the worker's IPC socket. It answers the
// store's control words, hands every message back while it is down and a store has registered,
// records what arrives while it is up, and reports its state through the worker's state route,
// as the connection core does.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/msg.h"

namespace voq::plugin::store::testing {

class TestConnection {
 public:
  using Clock = std::chrono::steady_clock;
  struct Delivery {
    pkg::ipc::MessageData message;
    Clock::time_point at;
  };

  TestConnection(std::string socket, std::string connection_id);
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;
  ~TestConnection();

  // A silent connection takes the control words but answers none.
  void SetAnswerControl(bool answer);
  // Off: the store's re-send marks are counted but not answered, as by a connection that has not
  // yet dealt with what came before them. On again: the marks held meanwhile are answered first.
  void SetAnswerMarks(bool answer);
  // Off: deliveries are only counted (a benchmark's many messages would weigh on its memory).
  void SetKeepDeliveries(bool keep);
  // Called on the connection's task for every message recorded while up.
  void SetOnDelivered(std::function<void(const Delivery&)> hook);
  // Called on the connection's task with a line for each control word ("control <word>"), hand-back
  // ("handed-back <id>") and delivery ("delivered <id>").
  void SetOnEvent(std::function<void(const std::string&)> hook);

  // Opens the streams (type "connection"); the connection starts down.
  Result<> Start();
  // Closes the streams, which deregisters the connection at the worker.
  void Stop();
  // Reports the state through the worker's state route: up is status 0, down 1.
  Result<> SetUp(bool up);
  // Sends a message up the Message stream, as a hand-back.
  Result<> HandBack(const pkg::ipc::MessageData& message);

  // A store has registered and not deregistered.
  [[nodiscard]] bool Registered() const;
  [[nodiscard]] std::vector<std::string> ControlWords() const;
  [[nodiscard]] std::vector<Delivery> Delivered() const;
  [[nodiscard]] std::size_t DeliveredCount() const;
  // Messages handed back so far.
  [[nodiscard]] std::size_t HandedBack() const;
  // Re-send marks received so far.
  [[nodiscard]] std::size_t Marks() const;

 private:
  void receive();
  void handle(const pkg::ipc::MessageData& message);
  void event(const std::string& line);

  const std::string connectionID_;
  pkg::ipc::Client client_;
  internal::task::ContextPtr ctx_;
  std::thread task_;

  mutable std::mutex mutex_;
  bool answerControl_ = true;
  bool answerMarks_ = true;
  std::size_t marks_ = 0;
  std::vector<std::int64_t> unanswered_;
  bool up_ = false;
  bool registered_ = false;
  bool keepDeliveries_ = true;
  std::size_t deliveredCount_ = 0;
  std::size_t handedBack_ = 0;
  std::vector<std::string> controlWords_;
  std::vector<Delivery> delivered_;
  std::function<void(const Delivery&)> onDelivered_;
  std::function<void(const std::string&)> onEvent_;
};

// A message as a message group makes it.
pkg::ipc::MessageData Message(std::int64_t id, std::int64_t created_ms, const std::string& data,
                              const std::string& topic = "dev/data");

}  // namespace voq::plugin::store::testing
