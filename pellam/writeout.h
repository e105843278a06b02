// The area files sent on to the disk while the last block's other files
// are written, by a thread of their own, so that the flush before the
// rename waits for less. Each file once it holds all of its headers: a
// file sent earlier would be written out again with every block, its last
// page each time. A hint to the kernel: it makes nothing durable, and the
// flush before the rename stays what makes the split count.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace pellam {

class WriteOut {
 public:
  WriteOut() = default;
  WriteOut(const WriteOut&) = delete;
  WriteOut& operator=(const WriteOut&) = delete;
  ~WriteOut() { Finish(); }
  // The file open as `handle` may go to the disk; the thread is started by
  // the first. Nothing once Finish has been called.
  void Add(int16_t handle);
  // Waits for the thread: called before any area file is closed or flushed.
  void Finish();

 private:
  void Work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int16_t> queue_;
  std::thread thread_;
  bool finished_ = false;
  bool started_ = false;
};

}  // namespace pellam
