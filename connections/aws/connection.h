#pragma once
// The settings record of one AWS IoT connection, as the device-management service fills it.
#include <string>
#include <vector>

namespace voq::connections::aws {

// A named shadow and the top-level parts of the reported document that are published in it
// instead of the classic shadow.
struct ShadowBlocks {
  std::string Name;
  std::vector<std::string> PropertiesPath;
};

struct Connection {
  std::string Host;        // the AWS IoT data endpoint
  int Port = 0;            // not read: the port comes from the defaults record
  std::string DeviceID;    // thing name and MQTT client id; a random UUID when empty
  std::string RootCaPath;  // empty: the default root CA file
  std::string CertPath;
  std::string KeyPath;
  std::string TunnelPath;  // not read
  int RetrySec = 0;        // the service's retry delay; not read here
  // MQTT keep-alive in seconds (libmosquitto refuses 1 to 4). A broker that sends nothing for the
  // keep-alive plus the ping time-out (10 s) has left a ping unanswered: the link counts as lost.
  int KeepAlive = 0;
  bool SupportTwin = false;
  bool SupportCommands = false;
  std::string ConnectionID;
  std::string Origin;
  std::string Category;  // not read
  bool MsgCallbackCheck = false;
  std::vector<ShadowBlocks> Shadows;
  bool EnableTunnel = false;  // copied only: the tunnel stays off
};

}  // namespace voq::connections::aws
