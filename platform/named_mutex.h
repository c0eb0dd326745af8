// Named mutexes shared by all processes of the user, kept as lock files in the private
// runtime folder ("<folder>/.mutex/<name>.lock" and ".ref"), opened close-on-exec so a
// started program never inherits them.
//
// A mutex exists while some process keeps a handle to it open (a lock on its ".ref"
// file); a process that dies releases its handles and its ownership, as an abandoned
// mutex would be released. Ownership is an exclusive flock on the ".lock" file.
//
// Names are 1..200 characters of letters, digits, '_', '-' and '.', not starting with '.'.
#pragma once

struct NamedMutex;

// Creates or opens the mutex without taking ownership; nullptr on failure.
NamedMutex* named_mutex_create(const char* name);
// True while any handle to the mutex is open, in this or another process.
bool named_mutex_exists(const char* name);

enum class MutexWait { acquired, timeout, failed };
// Waits for ownership; timeout_ms < 0 waits without limit.
MutexWait named_mutex_wait(NamedMutex* mutex, int timeout_ms);
bool named_mutex_release(NamedMutex* mutex);
// Closes the handle (releasing ownership held through it). nullptr is ignored.
void named_mutex_close(NamedMutex* mutex);
