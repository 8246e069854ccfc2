// mewlark-app (the real page and set-up) with a line driver on standard input, for host_bench:
//   settings  ->  opens the settings window, answers "ok" or "error <text>"
//   close     ->  closes it as its Close button does, answers "ok" or "error <text>"
//   applied   ->  answers the number of hook events applied so far
// It prints "ready" after set-up. Everything else runs exactly as in mewlark-app.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "mewlark/app/sessions/session_list.h"
#include "mewlark/host/app.h"
#include "mewlark/host/shell.h"

namespace {

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void drive(mewlark::host::Shell& shell) {
  const uint64_t start = mewlark::event_seq_counter().load();
  std::thread([&shell, start] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "settings") {
        mewlark::host::WebViewHost::post([&shell] {
          auto opened = mewlark::host::open_settings_window(shell);
          answer(opened ? "ok" : "error " + opened.error());
        });
      } else if (line == "close") {
        mewlark::host::WebViewHost::post([&shell] {
          auto closed = mewlark::host::close_settings_window(shell);
          answer(closed ? "ok" : "error " + closed.error());
        });
      } else if (line == "applied") {
        answer(std::to_string(mewlark::event_seq_counter().load() - start));
      } else {
        answer("error unknown driver line");
      }
    }
  }).detach();
  answer("ready");
}

}  // namespace

int main() { return mewlark::host::run({.after_setup = drive}); }
