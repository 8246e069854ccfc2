#pragma once
// A loopback HTTPS update site for the updater tests: `openssl s_server -HTTP` serving files
// that hold complete HTTP responses (so each test decides status and headers), a self-signed
// certificate, and a minisign key pair made with Debian's `minisign`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mewlark/app/updates/updater.h"
#include "mewlark/base/fs.h"
#include "test_support.h"

extern char** environ;

namespace mewlark::testing {

inline bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline std::string base64_of(const std::filesystem::path& file) {
  std::string out;
  FILE* pipe = ::popen(("base64 -w0 " + quoted(file)).c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class UpdateSite {
 public:
  // Null when openssl, minisign or the server cannot be had (the tests then skip).
  static std::unique_ptr<UpdateSite> start() {
    std::unique_ptr<UpdateSite> site(new UpdateSite());
    if (!site->ready_) site.reset();
    return site;
  }
  ~UpdateSite() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path www() const { return dir_.path() / "www"; }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  std::filesystem::path public_key_file() const { return dir_.path() / "pub.key"; }
  std::filesystem::path secret_key_file() const { return dir_.path() / "sec.key"; }
  std::filesystem::path other_secret_key_file() const { return dir_.path() / "other-sec.key"; }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

  // A served file: the status line, the headers (Content-Length only when asked) and the body.
  void serve(const std::string& name, const std::string& body, int status = 200, bool content_length = true) const {
    std::ofstream out(www() / name, std::ios::binary | std::ios::trunc);
    out << "HTTP/1.0 " << status << (status == 200 ? " OK" : " Error") << "\r\n";
    out << "Content-Type: application/octet-stream\r\n";
    if (content_length) out << "Content-Length: " << body.size() << "\r\n";
    out << "\r\n" << body;
  }

  // The .minisig file of `file` (prehashed unless `legacy`), made with the given secret key.
  std::string sign(const std::filesystem::path& file, bool legacy = false, bool other_key = false) const {
    auto signature = dir_.path() / "last.minisig";
    std::filesystem::remove(signature);
    shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
          quoted(other_key ? other_secret_key_file() : secret_key_file()) + " -m " + quoted(file) + " -x " +
          quoted(signature) + " -t 'mewlark test release' >/dev/null 2>&1");
    return read_file(signature).value_or("");
  }

 private:
  UpdateSite() {
    std::filesystem::create_directories(www());
    const auto& d = dir_.path();
    ready_ = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(d / "key.pem") +
                   " -out " + quoted(cert()) + " >/dev/null 2>&1") &&
             shell("minisign -G -W -f -p " + quoted(public_key_file()) + " -s " + quoted(secret_key_file()) +
                   " >/dev/null 2>&1") &&
             shell("minisign -G -W -f -p " + quoted(d / "other-pub.key") + " -s " + quoted(other_secret_key_file()) +
                   " >/dev/null 2>&1");
    if (!ready_) return;
    port_ = free_loopback_port();
    const std::string command = "cd " + quoted(www()) + " && exec openssl s_server -quiet -accept 127.0.0.1:" +
                                std::to_string(port_) + " -cert " + quoted(cert()) + " -key " + quoted(d / "key.pem") +
                                " -HTTP >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      ready_ = false;
      return;
    }
    for (int i = 0; i < 500 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = accepts(port_);
  }

  TempDir dir_;
  bool ready_ = false;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// An install tree as an install lays it out: the given files (path inside the tree, content),
// the marker, and the list of installed files naming them.
inline void lay_install_tree(const std::filesystem::path& tree,
                             const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> names;
  for (const auto& [name, content] : files) {
    std::filesystem::create_directories((tree / name).parent_path());
    std::ofstream(tree / name, std::ios::binary) << content;
    names.push_back(name);
  }
  std::ofstream(tree / updates::kInstallMarker);
  EXPECT_TRUE(updates::write_install_manifest(tree, names));
}

// Tests that share one update site per suite; they skip when it cannot be started.
class UpdateSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = UpdateSite::start().release(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << "openssl or minisign unavailable";
  }
  static inline UpdateSite* site_ = nullptr;
};

}  // namespace mewlark::testing
