#pragma once
// A stand-in for the IDE bridge extension: answers every focus request it finds in a requests
// folder with the given status, as the extension does (the result written whole, then renamed).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "mewlark/base/fs.h"
#include "mewlark/base/json.h"

namespace mewlark::terminal::testing {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A stand-in extension: answers every focus request it finds with the given status.
class StandInExtension {
 public:
  StandInExtension(std::filesystem::path requests, std::string status)
      : requests_(std::move(requests)), status_(std::move(status)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(requests_, ec), end; !ec && it != end; it.increment(ec)) {
          if (it->path().extension() != ".json") continue;
          auto text = read_file(it->path());
          std::filesystem::remove(it->path(), ec);
          auto doc = text ? parse_json(*text) : std::nullopt;
          if (!doc) continue;
          Json chain = (*doc)["pidChain"];
          seen_chain = to_json_compact(chain);
          Json result = {{"nonce", (*doc)["nonce"]}, {"status", status_}, {"availablePids", chain}};
          if (status_ == "focused") result["matchedPid"] = chain[0];
          std::filesystem::path target = (*doc)["resultPath"].get<std::string>();
          write_text(target.string() + ".part", to_json_compact(result));
          std::filesystem::rename(target.string() + ".part", target, ec);
          ++answered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::atomic<int> answered{0};
  std::string seen_chain;

 private:
  std::filesystem::path requests_;
  std::string status_;
  std::jthread thread_;
};

}  // namespace mewlark::terminal::testing
