#include "pellam/writeout.h"

#include <system_error>

#include "platform/files.h"
#include "platform/process.h"

namespace pellam {

void WriteOut::Add(int16_t handle) {
  if (finished_) return;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(handle);
  }
  if (started_) {
    wake_.notify_one();
    return;
  }
  started_ = true;
  try {
    thread_ = std::thread([this] {
      stormhold::KeepSignalsFromThisThread();
      Work();
    });
  } catch (const std::system_error&) {
    finished_ = true;  // no thread to be had: the flush does it all
  }
}

void WriteOut::Finish() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void WriteOut::Work() {
  std::vector<int16_t> taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return finished_ || !queue_.empty(); });
      if (queue_.empty()) return;
      taken.swap(queue_);
    }
    // A handle closed meanwhile (descriptors given back) costs at most a
    // write-out of another file: nothing here changes a byte.
    for (const int16_t handle : taken) stormhold::DosStartWriteOut(handle);
    taken.clear();
  }
}

}  // namespace pellam
