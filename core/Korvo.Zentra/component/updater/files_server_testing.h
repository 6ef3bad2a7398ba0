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

#include "testing/peer.h"
#include "testing/shell.h"

namespace zentra::component::updater::testing {

class FilesServer {
 public:
  FilesServer() {
    // A certificate for 127.0.0.1, so that it can be trusted as well as pinned.
    std::filesystem::create_directories(Root());
    cert_ = dir_.path + "/cert.pem";
    key_ = dir_.path + "/key.pem";
    const auto made = zentra::testing::RunShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " + key_ + " -out " + cert_ + " 2>/dev/null && "
        "openssl x509 -in " + cert_ + " -noout -fingerprint -sha256");
    const auto eq = made.output.find('=');
    if (made.status != 0 || eq == std::string::npos) return;
    fingerprint_ = made.output.substr(eq + 1);
    while (!fingerprint_.empty() && (fingerprint_.back() == '\n' || fingerprint_.back() == '\r')) fingerprint_.pop_back();
    std::ifstream pem(cert_);
    std::stringstream text;
    text << pem.rdbuf();
    certificate_pem_ = text.str();
    peer_ = std::make_unique<zentra::testing::Peer>(
        std::vector<std::string>{"python3", ZENTRA_HTTPS_FILES_SCRIPT, std::to_string(port_), cert_, key_, Root()},
        port_);
  }
  bool Ready() const { return peer_ && peer_->Ready(); }
  /// The folder served at "/".
  std::string Root() const { return dir_.path + "/files"; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return Base() + path; }
  /// The SHA-256 pin of the certificate, as colon-separated hexadecimal.
  const std::string& Fingerprint() const { return fingerprint_; }
  const std::string& CertificatePem() const { return certificate_pem_; }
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
  std::string cert_, key_, fingerprint_, certificate_pem_;
  std::unique_ptr<zentra::testing::Peer> peer_;
};

}  // namespace zentra::component::updater::testing
