// Thread-local storage: a fixed table of slots in every thread.
#include <array>
#include <mutex>

#include "platform/posix/handles_posix.h"

namespace plat {
namespace {

// TLS_MINIMUM_AVAILABLE: what Win32 promises every process at least.
constexpr uint32_t kSlotCount = 64;

// A slot's generation moves on at every allocation; a value stored under
// an older generation belongs to an earlier owner of the slot and reads
// as null, so a fresh slot is empty in every thread without visiting them.
struct SlotTable {
  std::mutex lock;
  std::array<bool, kSlotCount> allocated{};
  std::array<uint64_t, kSlotCount> generation{};
};

SlotTable& Slots() {
  static SlotTable* table = new SlotTable;  // outlives every static destructor
  return *table;
}

struct ThreadSlot {
  void* value = nullptr;
  uint64_t generation = 0;
};

thread_local std::array<ThreadSlot, kSlotCount> threadSlots;

// The slot's generation while it is allocated, or 0.
uint64_t LiveGeneration(uint32_t index) {
  if (index >= kSlotCount) return 0;
  SlotTable& table = Slots();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.allocated[index] ? table.generation[index] : 0;
}

}  // namespace

uint32_t TlsAlloc() {
  SlotTable& table = Slots();
  std::lock_guard<std::mutex> guard(table.lock);
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    if (table.allocated[i]) continue;
    table.allocated[i] = true;
    ++table.generation[i];
    return i;
  }
  SetLastError(kErrorNotEnoughMemory);
  return kTlsOutOfIndexes;
}

bool TlsFree(uint32_t index) {
  SlotTable& table = Slots();
  std::lock_guard<std::mutex> guard(table.lock);
  if (index >= kSlotCount || !table.allocated[index]) return posix::Fail(kErrorInvalidParameter);
  table.allocated[index] = false;
  return true;
}

bool TlsSetValue(uint32_t index, void* value) {
  uint64_t generation = LiveGeneration(index);
  if (generation == 0) return posix::Fail(kErrorInvalidParameter);
  threadSlots[index] = ThreadSlot{value, generation};
  return true;
}

void* TlsGetValue(uint32_t index) {
  uint64_t generation = LiveGeneration(index);
  if (generation == 0) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  // Win32 clears the last error on success, so that a stored null can be
  // told from a failure.
  SetLastError(kErrorSuccess);
  const ThreadSlot& slot = threadSlots[index];
  return slot.generation == generation ? slot.value : nullptr;
}

}  // namespace plat
