// VESTOR's batches of records, and the second thread that reads and
// converts one while the main thread writes the one before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "vestor/records.h"

namespace stormhold::vestor {

// Records converted per read and per locked write, and fingerprinted as one:
// large enough that the system calls cost little beside the bytes, small
// enough to stay in cache.
constexpr int32_t kBatchRecords = 4096;

// One batch on its way: read and converted beside the main thread, written
// by it. The buffers are kept from batch to batch, never cleared.
struct Batch {
  int32_t first = 0;  // records before it
  int32_t count = 0;
  std::string old_bytes;  // its .12 records
  std::string new_bytes;  // their .13 records, once converted
  uint64_t print = 0;     // of old_bytes
  int read_error = 0;     // the system's, when the read failed
};

// Only the read of msgbases.dat and bytes in memory are the thread's: the
// writes, the keys and the signals stay with the main thread. Where no
// thread can be had, Start does the work itself.
class BatchConverter {
 public:
  BatchConverter(int16_t areas, const std::string& echo_text, const EchoIndex& echo_index);
  ~BatchConverter();
  BatchConverter(const BatchConverter&) = delete;
  BatchConverter& operator=(const BatchConverter&) = delete;

  // Reads `batch` (first and count set) and fingerprints it and, with
  // `convert`, converts it. The caller leaves it alone until Wait.
  void Start(Batch& batch, bool convert);
  void Wait();
  // The same work on the calling thread, beside the one started.
  void WorkHere(Batch& batch, bool convert) const;
  // Starts the write-out of what `handle` wrote so far, once the batch in
  // hand is done, so that the flush at the end has less to wait for.
  void StartWriteOut(int16_t handle);

 private:
  void Serve();

  const int16_t areas_;
  const std::string& echo_text_;
  const EchoIndex& echo_index_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Batch* batch_ = nullptr;  // handed over and not yet done
  bool convert_ = false;
  int16_t write_out_ = -1;  // a handle to write out, or -1
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace stormhold::vestor
