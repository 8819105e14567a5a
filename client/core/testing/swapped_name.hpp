#pragma once
// A name that held a regular file when it was looked at and holds something
// else when it is opened: what another process that owns the folder can do
// between the two. `swap()` (called from a reader's open hook) replaces the
// file with a FIFO, or with a link to a FIFO. A writer stands by so that a
// reader which opens the FIFO blocking is let go with a short text (a whole
// report) instead of hanging the test: such a reader then returns what it
// should have refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qm::client::testing {

class SwappedName {
 public:
  enum class Into { fifo, linkToFifo };

  SwappedName(const std::filesystem::path& folder, Into into)
      : path_(folder / "picked.conf"), fifo_(folder / "pipe"), into_(into) {
    std::ofstream(path_) << "[Interface]\n";
  }
  ~SwappedName() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
  }
  SwappedName(const SwappedName&) = delete;
  SwappedName& operator=(const SwappedName&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool swapped() const { return swapped_; }

  void swap() {
    ::mkfifo(fifo_.c_str(), 0600);
    std::filesystem::remove(path_);
    if (into_ == Into::fifo) {
      std::filesystem::rename(fifo_, path_);
    } else {
      std::filesystem::create_symlink(fifo_, path_);
    }
    swapped_ = true;
    writer_ = std::thread([this] {
      // A FIFO opens for writing without waiting only once a reader has it.
      while (!stop_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          static constexpr char kText[] = R"({"result":"fail","reason":"swapped"})";
          (void)!::write(fd, kText, sizeof kText - 1);
          ::close(fd);
          return;
        }
        if (errno != ENXIO) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path fifo_;
  Into into_;
  bool swapped_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

}  // namespace qm::client::testing
