#include "runtime/process/cycle_thread.h"

#include <pthread.h>
#include <sched.h>

namespace kelva::process {

int CycleThread::Start() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &CycleThread::Main, this) != 0) return 1;
  started_ = true;
  if (pthread_detach(thread) != 0) return 2;
  return 0;
}

bool CycleThread::Stop(int limit_ms) {
  stop_ = true;
  if (!started_) return true;
  for (int waited = 0; !ended_ && waited < limit_ms; waited += 10) clock_.SleepMs(10);
  return ended_;
}

void* CycleThread::Main(void* self) {
  static_cast<CycleThread*>(self)->Loop();
  return nullptr;
}

void CycleThread::Loop() {
  // Created with default attributes the thread inherits the main thread's
  // policy and priority; drop below it (ignored where not permitted).
  sched_param param{};
  param.sched_priority = kPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  int64_t last_second = -1;
  while (!stop_) {
    const int64_t second = clock_.MonoMs() / 1000;
    if (second != last_second) {
      last_second = second;
      cycle_();
    }
    if (!stop_) clock_.SleepMs(100);
  }
  ended_ = true;
}

}  // namespace kelva::process
