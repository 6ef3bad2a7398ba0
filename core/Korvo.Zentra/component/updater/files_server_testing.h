#pragma once
// Test helper: an HTTPS server on a loopback port serving the files of a
// scratch folder (testdata/https_files.py) with a fresh self-signed
// certificate, and a log of the paths requested. A test target that uses it
// defines ZENTRA_HTTPS_FILES_SCRIPT as the script's path.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "component/ca/ca.h"
#include "testing/peer.h"

namespace zentra::component::updater::testing {

class FilesServer {
 public:
  FilesServer() {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    if (!pair) return;
    pair_ = *pair;
    std::filesystem::create_directories(Root());
    cert_ = dir_.Write("cert.pem", pair_.certificate_pem);
    key_ = dir_.Write("key.pem", pair_.private_key_pem);
    peer_ = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{"python3", ZENTRA_HTTPS_FILES_SCRIPT, std::to_string(port_), cert_, key_, Root()},
        port_);
  }
  bool Ready() const { return peer_ && peer_->Ready(); }
  /// The folder served at "/".
  std::string Root() const { return dir_.path + "/files"; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Base() + path; }
  const std::string& Fingerprint() const { return pair_.fingerprint; }
  const std::string& CertificatePem() const { return pair_.certificate_pem; }
  /// Writes `bytes` to `path` below the served folder.
  void Put(const std::string& path, const std::string& bytes) const {
    const auto p = std::filesystem::path(Root() + path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  /// The paths requested so far, one a line.
  std::string Requests() const {
    std::ifstream in(dir_.path + "/requests.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  zentra::testing::TempDir dir_;
  std::uint16_t port_ = zentra::testing::FreePort();
  ca::RandomKeyPair pair_;
  std::string cert_, key_;
  std::unique_ptr<zentra::testing::Peer> peer_;
};

}  // namespace zentra::component::updater::testing
