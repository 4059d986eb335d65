/*
 * Makes authorities, server and client certificates by running the openssl command. Issue is the
 * common path for signed ones: it creates a key and a request, writes the extensions to a file and
 * has the authority sign; IssueServer and IssueClient choose what goes into it. A failed command
 * throws, so the later steps do not run. File names derive from the name argument, so each name in
 * a folder must be used once or files are overwritten.
 */
#include "testing/mosquitto/pki.h"

#include "testing/mosquitto/process.h"

namespace voq::testing::mosquitto {
namespace {

std::vector<std::string> NewKeyArgs(const std::string& key_type) {
  if (key_type == "rsa") return {"-newkey", "rsa:2048"};
  // Every key type other than "rsa" ends up here, a misspelt one too.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
}

}  // namespace

KeyFiles TestPKI::MakeCA(const std::string& name) {
  KeyFiles files{folder_ / (name + ".crt"), folder_ / (name + ".key")};
  std::vector<std::string> args = {"openssl", "req", "-x509"};
  for (auto& arg : NewKeyArgs("ec")) args.push_back(arg);
  // With -nodes the key is written unencrypted, so a server can load it without a passphrase.
  for (std::string arg : {"-nodes", "-days", "2", "-subj"}) args.push_back(arg);
  args.push_back("/CN=" + name);
  // CA:TRUE and keyCertSign are what let a verifier accept certificates signed with this key.
  for (std::string arg :
       {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) {
    args.push_back(arg);
  }
  args.insert(args.end(), {"-keyout", files.key.string(), "-out", files.cert.string()});
  RunOrThrow(args);
  return files;
}

KeyFiles TestPKI::Issue(const KeyFiles& ca, const std::string& name, const std::string& common_name,
                        const std::string& key_type, const std::string& extensions) {
  KeyFiles files{folder_ / (name + ".crt"), folder_ / (name + ".key")};
  const auto csr = folder_ / (name + ".csr");
  const auto ext = folder_ / (name + ".ext");
  std::vector<std::string> request = {"openssl", "req"};
  for (auto& arg : NewKeyArgs(key_type)) request.push_back(arg);
  request.insert(request.end(),
                 {"-nodes", "-subj", "/CN=" + common_name, "-keyout", files.key.string(), "-out", csr.string()});
  RunOrThrow(request);
  // The extensions go through a file because openssl x509 -req does not copy them from a request
  // unless told to.
  WriteWholeFile(ext, "basicConstraints=CA:FALSE\n" + extensions);
  // One counter serves all authorities of this object, so no issuer repeats a serial number: the
  // first certificate gets 1001, the next 1002.
  RunOrThrow({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.cert.string(), "-CAkey", ca.key.string(),
              "-set_serial", std::to_string(++serial_), "-days", "2", "-extfile", ext.string(), "-out",
              files.cert.string()});
  return files;
}

KeyFiles TestPKI::IssueServer(const KeyFiles& ca, const std::string& name, const std::vector<std::string>& alt_names) {
  std::string names;
  for (const auto& alt : alt_names) names += (names.empty() ? "" : ",") + alt;
  // The common name is the first entry without its type: "DNS:localhost" has its colon at 3, so
  // the text from 4 on is "localhost". An entry without a colon is taken whole, as npos + 1 is 0.
  std::string common_name = alt_names.empty() ? name : alt_names.front().substr(alt_names.front().find(':') + 1);
  return Issue(ca, name, common_name, "ec", "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
}

KeyFiles TestPKI::IssueClient(const KeyFiles& ca, const std::string& name, const std::string& common_name,
                              const std::string& key_type) {
  return Issue(ca, name, common_name, key_type, "extendedKeyUsage=clientAuth\n");
}

std::filesystem::path TestPKI::EncryptKeyLegacy(const std::filesystem::path& key, const std::string& passphrase,
                                                const std::string& name) {
  const auto out = folder_ / (name + ".key");
  // The result is "<name>.key", so name must differ from that of the source key, or the plain key
  // is overwritten.
  RunOrThrow({"openssl", "pkey", "-in", key.string(), "-aes256", "-traditional", "-passout", "pass:" + passphrase,
              "-out", out.string()});
  return out;
}

Certificates MakeCertificates(const std::filesystem::path& folder) {
  TestPKI pki(folder);
  Certificates c;
  c.ca = pki.MakeCA("ca");
  c.server = pki.IssueServer(c.ca, "server", {"DNS:localhost", "IP:127.0.0.1"});
  c.client = pki.IssueClient(c.ca, "client", "device-1");
  c.client_rsa = pki.IssueClient(c.ca, "client-rsa", "device-2", "rsa");
  c.client_key_encrypted = pki.EncryptKeyLegacy(c.client.key, c.passphrase, "client-encrypted");
  // Differs from server in its names only: a client that trusts ca accepts the chain and must fail
  // on the host name.
  c.wrong_name_server = pki.IssueServer(c.ca, "wrong-name-server", {"DNS:elsewhere.example"});
  c.other_ca = pki.MakeCA("other-ca");
  // The reverse case: the names are those of server, so only the unknown issuer can make a client
  // refuse it.
  c.other_server = pki.IssueServer(c.other_ca, "other-server", {"DNS:localhost", "IP:127.0.0.1"});
  return c;
}

}  // namespace voq::testing::mosquitto
