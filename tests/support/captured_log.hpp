// The lines logged through the program's logger, captured in memory for a test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "log.hpp"

namespace qz::test {

// Collects the lines logged through the program's logger while it exists.
class CapturedLog {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const Line&) const = default;
    // How GoogleTest shows a line in a failed expectation.
    friend void PrintTo(const Line& line, std::ostream* out) {
      *out << spdlog::level::to_string_view(line.level).data() << " " << line.text;
    }
  };

  CapturedLog() : sink_(std::make_shared<Sink>()) { log().sinks().push_back(sink_); }
  ~CapturedLog() { std::erase(log().sinks(), sink_); }
  std::vector<Line> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<Line> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace qz::test
