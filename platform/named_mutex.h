// Named mutexes shared by all processes of the user, kept as lock files in the private
// runtime folder ("<folder>/.mutex/<name>.lock" and ".ref"), opened close-on-exec so a
// started program never inherits them.
//
// A mutex exists while some process keeps a handle to it open (a lock on its ".ref"
// file); a process that dies releases its handles and its ownership, as an abandoned
// mutex would be released. Ownership is an exclusive flock on the ".lock" file. The last
// handle to close removes both files; at a normal exit, so do the handles a process never
// closed where no other process holds the name.
//
// A wait takes a free mutex at once; otherwise it blocks and is woken the moment the
// holder lets go. Its time limit, and a look at the end signals every 50 ms, are kept by a
// timer of the waiting thread (made at the thread's first wait that blocks and kept for
// its later ones) that sends it the real-time signal SIGRTMIN+4 (a handler that does
// nothing is installed for it on the first wait that blocks). A wait right after a try
// (time limit 0) that found the mutex held blocks at once without trying again. An end
// signal of the wait's level (end_signals.h) ends it as its time limit would.
//
// Names are 1..200 characters of letters, digits, '_', '-' and '.', not starting with '.'.
#pragma once

struct NamedMutex;

// Creates or opens the mutex without taking ownership; nullptr on failure.
NamedMutex* named_mutex_create(const char* name);
// True while any handle to the mutex is open, in this or another process.
bool named_mutex_exists(const char* name);
// True while a handle to the same mutex other than this one is open (in another process,
// or another handle of this process).
bool named_mutex_held_elsewhere(NamedMutex* mutex);
// True while the handle's files are the ones its name opens now (the runtime folder was
// not changed, the files were not removed).
bool named_mutex_is_current(NamedMutex* mutex);

enum class MutexWait { acquired, timeout, failed };
// Waits for ownership: timeout_ms < 0 waits without limit, 0 only tries. A wait that an
// end signal ended answers timeout.
MutexWait named_mutex_wait(NamedMutex* mutex, int timeout_ms);
bool named_mutex_release(NamedMutex* mutex);
// Closes the handle (releasing ownership held through it). nullptr is ignored.
void named_mutex_close(NamedMutex* mutex);
// Removes the files of the handles this process still has open where no other process
// holds the name, as a normal exit does; for a process about to end through _exit.
void named_mutex_remove_files_at_exit();
