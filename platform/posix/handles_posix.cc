// The table of live handles, and CloseHandle for every kind.
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace posix {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<uintptr_t, ObjectPtr> objects;
  // Multiples of four, as Win32 hands them out; never 0 and never -1.
  uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

uintptr_t Key(Handle h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

Handle RegisterObject(ObjectPtr object) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  uintptr_t key = table.next;
  table.next += 4;
  table.objects.emplace(key, std::move(object));
  return reinterpret_cast<Handle>(key);
}

ObjectPtr LookupObject(Handle h) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.objects.find(Key(h));
  return it == table.objects.end() ? nullptr : it->second;
}

ObjectPtr UnregisterObject(Handle h) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.objects.find(Key(h));
  if (it == table.objects.end()) return nullptr;
  ObjectPtr object = std::move(it->second);
  table.objects.erase(it);
  return object;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : fallback;
}

}  // namespace posix

bool CloseHandle(Handle h) {
  // The object itself goes when the last call still using it returns.
  if (!posix::UnregisterObject(h)) return posix::Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace plat
