#pragma once
// An incoming MQTT message, as handed to the handlers.
#include <string>

namespace voq::connections::aws::mqtt {

struct Message {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retained = false;
  int MessageID = 0;
};

}  // namespace voq::connections::aws::mqtt
