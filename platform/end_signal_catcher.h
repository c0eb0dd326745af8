// A thread that takes the end signals while the calling thread cannot.
//
// The RPC library blocks every signal in the calling thread for the length of a call, so
// an end signal that comes while a thread waits inside such a call stays pending there: it
// neither sets the end flag nor shuts the call's socket (end_wake_socket). While an
// end_signal_catcher lives, a thread of its own with the end signals unblocked waits
// beside the call; the system hands a signal to a thread that does not block it, so the
// signal's handler runs on that thread at once and the call's socket is shut.
#pragma once

#include <thread>

class end_signal_catcher {
 public:
  end_signal_catcher();
  ~end_signal_catcher();  // ends and joins the thread
  end_signal_catcher(const end_signal_catcher&) = delete;
  end_signal_catcher& operator=(const end_signal_catcher&) = delete;

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};
