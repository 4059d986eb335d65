#pragma once
// The fixed numbers and places of the AWS IoT connection. Production uses them as they are; tests
// replace them (a broker on a free port, short waits, no process exit).
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "connections/cloud/callbacks.h"
#include "internal/util/log.h"

namespace voq::connections::aws {

struct Defaults {
  // The broker port: the address is always "ssl://<host>:8883".
  int port = 8883;
  // Written into the settings' configuration folder when no CA file is configured.
  std::string root_ca_file_name = "aws_default_rootCa.crt";
  // The connect wait: this many waits of this length.
  int connect_tries = 10;
  std::chrono::milliseconds connect_try_interval{1000};
  // Bounds the whole connect (dial, TLS handshake, CONNACK) inside the MQTT client.
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::milliseconds write_timeout{10000};
  // A broker that has sent nothing for the keep-alive plus this long has left a ping unanswered:
  // the link counts as lost (libmosquitto alone would wait a second keep-alive period).
  std::chrono::milliseconds ping_timeout{10000};
  // The waits for a subscription's and a publish's answer. One of the topic set-up that runs out
  // ends the link as a lost one, and the next connect sets the topics up again.
  std::chrono::milliseconds subscribe_bound{10000};
  std::chrono::milliseconds publish_bound{5000};
  // Operations the broker leaves unacknowledged this long, while the link carries nothing to it,
  // end the link as lost (a frozen broker, a stalled link): what was on its way goes back to the
  // store, and the service connects again. The MQTT client stretches it by the time the oldest
  // operation's bytes need on a slow hop.
  std::chrono::milliseconds ack_timeout{10000};
  // QoS 1 publishes on their way to the broker at once (the cloud takes up to 100 per connection):
  // the core's window of device-to-cloud messages, with room for the shadow and job publishes.
  int max_inflight = 100;
  // Reported documents of one entry are at least this far apart.
  std::chrono::milliseconds report_spacing{1000};
  std::size_t reported_max_bytes = 8192;
  std::size_t command_reply_max_bytes = 1024;
  // The pause before the process ends because the topic set-up failed while the link was up.
  std::chrono::milliseconds restart_delay{5000};
  // Ends the process with a non-zero status; empty: log the message and exit with status 1.
  std::function<void(const internal::util::Entry& log, const std::string& message)> restart_process;
  // The connection core's numbers.
  cloud::CallbacksOptions callbacks;
  // Tests only: runs in the connect handler before it reports the link up.
  std::function<void()> before_connected_report;
};

}  // namespace voq::connections::aws
