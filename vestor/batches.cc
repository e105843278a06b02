/*
 * Runs one batch of reading, fingerprinting and converting on a second thread while the caller
 * does other work. Start fills a single slot under the mutex, Serve empties it, and Wait returns
 * once it is empty. One condition variable carries the wake-ups in both directions. Without a
 * thread, Start works synchronously and Wait returns at once.
 */
#include "vestor/batches.h"

#include <system_error>

#include "lib/boardfiles.h"
#include "platform/files.h"
#include "platform/process.h"

namespace stormhold::vestor {

BatchConverter::BatchConverter(int16_t areas, const std::string& echo_text,
                               const EchoIndex& echo_index)
    : areas_(areas), echo_text_(echo_text), echo_index_(echo_index) {
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error&) {
    // No thread (a limit on processes): the main thread converts as well.
  }
}

// Serve looks at quit_ last, so a batch or write-out still pending is carried out before the join
// returns.
BatchConverter::~BatchConverter() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BatchConverter::WorkHere(Batch& batch, bool convert) const {
  batch.old_bytes.resize(static_cast<size_t>(batch.count) * kAreaRecord12Length);
  size_t got = 0;
  batch.read_error = DosReadAt(areas_, int64_t{batch.first} * kAreaRecord12Length,
                               batch.old_bytes.data(), batch.old_bytes.size(), &got);
  if (batch.read_error != 0) return;
  // Records cut away meanwhile keep what the buffer held: the check under
  // the lock finds them by their count.
  batch.print = Fingerprint(batch.old_bytes.data(), batch.old_bytes.size());
  if (!convert) return;
  batch.new_bytes.resize(static_cast<size_t>(batch.count) * kAreaRecord13Length);
  ConvertRecords(batch.old_bytes.data(), batch.first, batch.count, echo_text_, echo_index_,
                 batch.new_bytes.data());
}

// There is one slot, so Wait must come between two calls: a second batch set while the first is in
// work would be cleared with it, never converted.
void BatchConverter::Start(Batch& batch, bool convert) {
  if (!thread_.joinable()) {
    WorkHere(batch, convert);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    batch_ = &batch;
    convert_ = convert;
  }
  changed_.notify_all();
}

void BatchConverter::StartWriteOut(int16_t handle) {
  if (!thread_.joinable()) return;  // the flush does it all
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    write_out_ = handle;
  }
  changed_.notify_all();
}

void BatchConverter::Wait() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Covers the batch only; a write-out may still be pending or running.
  changed_.wait(lock, [this] { return batch_ == nullptr; });
}

void BatchConverter::Serve() {
  KeepSignalsFromThisThread();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return batch_ != nullptr || write_out_ >= 0 || quit_; });
    if (batch_ != nullptr) {
      Batch& batch = *batch_;
      const bool convert = convert_;
      lock.unlock();
      WorkHere(batch, convert);
      lock.lock();
      // Cleared only after the work, under the lock, so that Wait cannot return while the buffers
      // are still being filled.
      batch_ = nullptr;
      changed_.notify_all();
    } else if (write_out_ >= 0) {
      const int16_t handle = write_out_;
      // Taken before unlocking, so a request made during the write-out stays set for the next
      // round.
      write_out_ = -1;
      lock.unlock();
      DosStartWriteOut(handle);
      lock.lock();
    } else {
      return;
    }
  }
}

}  // namespace stormhold::vestor
