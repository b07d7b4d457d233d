/*
 * Provides named loggers that all write into one shared dist sink, so adding or removing an output
 * reaches existing and later loggers alike. Root holds that sink, the stderr sink, the logger
 * table and the common level; its mutex guards the table and the level, while the dist sink locks
 * itself. Each output gets a LineFormatter, which makes lines look the same everywhere.
 * RotatingFileSink is an output that callers create and then attach with add_root_sink.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <map>
#include <mutex>

#include "base/errors.h"

namespace base::log {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto tp = msg.time;
    std::time_t secs = std::chrono::system_clock::to_time_t(tp);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char head[64];
    size_t n = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &tm);
    dest.append(head, head + n);
    // Milliseconds are padded to three digits after a comma, so 7 ms reads ",007". The payload is
    // appended separately and not as a format string, so braces in a message stay as they are.
    fmt::format_to(std::back_inserter(dest), ",{:03d} {} [{}] ", static_cast<int>(ms), level_name(msg.level),
                   fmt::string_view(msg.logger_name.data(), msg.logger_name.size()));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path file, size_t max_bytes, int backups)
      : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups) {
    // Opened for appending, so size_ starts at what the file already holds and the limit also
    // counts lines from earlier runs.
    helper_.open(file_.string(), false);
    size_ = helper_.size();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // base_sink holds its mutex here, so size_ and rotate need no lock of their own. With a limit
    // of 100 and 90 bytes written, a line of 10 already rotates. An empty file is never rotated,
    // so a line longer than the limit is still written whole.
    if (size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
    helper_.write(buf);
    size_ += buf.size();
  }
  void flush_() override { helper_.flush(); }

 private:
  void rotate() {
    helper_.close();
    std::error_code ec;
    auto name = [&](int i) {
      auto p = file_;
      p += "." + std::to_string(i);
      return p;
    };
    std::filesystem::remove(name(backups_), ec);
    // Goes from the oldest down so that no rename overwrites a backup still to be moved: with 3
    // backups, .3 is removed, .2 becomes .3, .1 becomes .2 and the live file becomes .1. Errors
    // land in ec and are ignored, since missing backups are normal until enough rotations have
    // happened.
    for (int i = backups_ - 1; i >= 1; --i) std::filesystem::rename(name(i), name(i + 1), ec);
    if (backups_ > 0) std::filesystem::rename(file_, name(1), ec);
    else std::filesystem::remove(file_, ec);
    helper_.open(file_.string(), true);
    size_ = 0;
  }

  std::filesystem::path file_;
  size_t max_bytes_;
  int backups_;
  spdlog::details::file_helper helper_;
  size_t size_ = 0;
};

struct Root {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;

  Root() {
    err->set_formatter(std::make_unique<LineFormatter>());
    dist->add_sink(err);
  }
};

Root& root() {
  static Root* r = new Root();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Root& r = root();
  // Held over both lookup and insertion, so two threads asking for the same new name get the same
  // logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.dist);
  logger->set_level(r.level);
  // trace is the lowest level, so every message that passes the logger's level is flushed at once.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(name, logger);
  return logger;
}

void set_root_level(spdlog::level::level_enum level) {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  r.level = level;
  // Overwrites the level of every existing logger, including one set on a single logger directly;
  // later loggers take r.level in get.
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

spdlog::level::level_enum root_level() {
  Root& r = root();
  std::lock_guard lock(r.mutex);
  return r.level;
}

void add_root_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  // Replaces any formatter the sink had, and does so before the sink is attached, so no line goes
  // out in another layout.
  sink->set_formatter(std::make_unique<LineFormatter>());
  root().dist->add_sink(sink);
}

void remove_root_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { root().dist->remove_sink(sink); }

void set_stderr_enabled(bool enabled) {
  Root& r = root();
  // Removing first keeps a repeated enable from listing the sink twice, which would print each
  // line twice.
  r.dist->remove_sink(r.err);
  if (enabled) r.dist->add_sink(r.err);
}

std::shared_ptr<spdlog::sinks::sink> make_rotating_file_sink(const std::filesystem::path& file, size_t max_bytes,
                                                             int backups) {
  return std::make_shared<RotatingFileSink>(file, max_bytes, backups);
}

std::string describe(const std::exception& e) { return short_type_name(e) + ": " + e.what(); }

}  // namespace base::log
