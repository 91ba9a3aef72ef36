// The list is plain C memory (malloc), item by item, so that it means the
// same to any module whichever C++ runtime built it.
#include "snapshots/string_list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wfm/wfm_error.h"

namespace orva {

namespace {

constexpr int32_t kMinimumGrowth = 16;

bool Grow(DRAVCSzList& list) {
    if (list.capacity > INT32_MAX / 2) return false;
    const int32_t capacity = list.capacity < kMinimumGrowth ? kMinimumGrowth : list.capacity * 2;
    void* items = std::realloc(list.items, static_cast<size_t>(capacity) * sizeof(char*));
    if (items == nullptr) return false;
    list.items = static_cast<char**>(items);
    list.capacity = capacity;
    return true;
}

}  // namespace

bool AppendToList(DRAVCSzList& list, std::string_view item) {
    if (list.count >= list.capacity && !Grow(list)) return false;
    char* copy = static_cast<char*>(std::malloc(item.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, item.data(), item.size());
    copy[item.size()] = '\0';
    list.items[list.count++] = copy;
    return true;
}

}  // namespace orva

extern "C" {

DRAVCSzList* DRAVCSzListAlloc(int capacity) {
    if (capacity < 0) {
        orva::SetWfmError(orva::kWfmBadArgument);
        return nullptr;
    }
    auto* list = static_cast<DRAVCSzList*>(std::calloc(1, sizeof(DRAVCSzList)));
    if (list != nullptr && capacity > 0) {
        // Not zeroed: only items[0..count-1] are ever read, and zeroing the
        // room a module asks for (256 names, for one snapshot) cost as many
        // instructions as the whole listing.
        list->items =
            static_cast<char**>(std::malloc(static_cast<size_t>(capacity) * sizeof(char*)));
        if (list->items == nullptr) {
            std::free(list);
            list = nullptr;
        }
    }
    if (list == nullptr) {
        orva::SetWfmError(orva::kWfmOutOfMemory);
        return nullptr;
    }
    list->capacity = capacity;
    return list;
}

void DRAVCSzListFree(DRAVCSzList* list) {
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->count; ++i) std::free(list->items[i]);
    std::free(list->items);
    std::free(list);
}

}  // extern "C"
