// Fetching a whole list through an enumeration entry point: one call for the
// byte size, one to fill a buffer of that size.
#ifndef VARENTA_FRONTEND_RECORD_LIST_H
#define VARENTA_FRONTEND_RECORD_LIST_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// How a fetch ended. The listing tells an empty part (nothing to show) from
// a failed fill (the list is unreliable from there on); the searches treat
// both alike.
enum class FetchResult { kFilled, kEmpty, kFillFailed };

// `enumerate(records, &size)` is the entry point with its other arguments
// bound. A failed size call, a size of 0 and a failed allocation all give
// kEmpty; `out` then holds no records.
//
// `out` may come back from an earlier fetch: its storage is reused, and the
// records it still holds are only overwritten, so that one list after
// another costs neither an allocation nor clearing each time.
template <typename Record, typename Enumerate>
FetchResult FetchRecords(Enumerate enumerate, std::vector<Record>* out) {
  uint32_t size = 0;
  if (enumerate(static_cast<Record*>(nullptr), &size) == 0 || size == 0) {
    out->clear();
    return FetchResult::kEmpty;
  }
  const size_t count = size / sizeof(Record);
  if (count == 0) {
    out->clear();
    return FetchResult::kEmpty;
  }
  try {
    out->resize(count);
  } catch (const std::bad_alloc&) {
    out->clear();
    return FetchResult::kEmpty;
  }
  // Offer exactly the whole records: a stray tail beyond them is no room
  // for another record.
  uint32_t filled = static_cast<uint32_t>(count * sizeof(Record));
  if (enumerate(out->data(), &filled) == 0) {
    out->clear();
    return FetchResult::kFillFailed;
  }
  // The fill reports what it copied; never walk past that.
  const size_t got = filled / sizeof(Record);
  if (got < out->size()) out->resize(got);
  return FetchResult::kFilled;
}

#endif  // VARENTA_FRONTEND_RECORD_LIST_H
