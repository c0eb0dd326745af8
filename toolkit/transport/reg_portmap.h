// The registry port map: program-to-port mappings of the user's processes kept in the
// registry store under Software\OST when no portmapper runs. Each registration names its
// owner; the owner's liveness is a named mutex that the registering process keeps open
// for the rest of its life. OST_PORTMAP_MUTEX serialises registrations between processes.
#pragma once

#include <cstdint>

#include "platform/reg_store.h"

constexpr const char* kRegOstKey = "Software\\OST";
constexpr const char* kRegVolatilePortmapKey = "Software\\OST\\volatile_portmap";
constexpr const char* kRegPmapMutexListKey = "Software\\OST\\pmap_mutex_list";
constexpr const char* kPortmapMutexName = "OST_PORTMAP_MUTEX";
constexpr size_t kRegStringBytes = 1024;

// The registry root the port map works under.
enum class RegRoot { none, current_user };

bool nt_reg_pmap_root(uint32_t access, RegRoot* root);

bool nt_reg_pmap_set_access(int32_t program, int32_t version, int protocol, int port, uint32_t access);
bool nt_reg_pmap_unset_access(int32_t program, int32_t version, uint32_t access);
uint16_t nt_reg_pmap_get_access(int32_t program, int32_t version, int protocol, uint32_t access);
bool nt_reg_pmap_release_owner_access(int32_t program, int32_t version, uint32_t access);

// Longest wait for OST_PORTMAP_MUTEX; a registration that cannot have it in time fails.
constexpr int kPortmapGuardWaitMs = 30000;
// Changes that limit (tests); a negative value restores the default.
void set_portmap_guard_wait_ms(int milliseconds);

bool nt_reg_pmap_set(int32_t program, int32_t version, int protocol, int port);
// True when the mapping value was deleted.
bool nt_reg_pmap_unset(int32_t program, int32_t version);
// The port, 0 when absent or on any failure; TCP and UDP share one mapping.
uint16_t nt_reg_pmap_get(int32_t program, int32_t version, int protocol);
// Waits up to timeout_us for a mapping to be set or deleted by any process: 1 when one was
// (or the map's key went), 0 when none was in time, -1 when the map cannot be watched (the
// caller pauses instead). Lookups repeated while nothing changed read no file again.
int nt_reg_pmap_wait_for_change(int64_t timeout_us);
// Whether a registration of the program and version is kept from this process by that
// number alone, so another number is worth trying: a mapping is at its name (another
// process's, or one without an owner entry), or something that is no value stays at the
// mapping's or the owner entry's name (a folder with contents). A registration takes
// over a folder, FIFO, device or link at those names when it can remove it.
bool nt_reg_pmap_taken(int32_t program, int32_t version);
// Deletes the program's owner entry; true when its owner mutex exists.
bool nt_reg_pmap_release_owner(int32_t program, int32_t version);

// Reads a text value of Software\OST\<key>[\<subkey>]; out holds kRegStringBytes bytes.
bool ost_reg_get_string(const char* key, const char* subkey, const char* value_name, char* out);
// The message-module executable of comm version n: key HOST_COMM_MSG_EXE, subkey
// CommVersion<n>, value FileName.
bool get_comm_msg_exe_from_registry(int comm_version, char* out);
