// The two tables through which a web-API module tells the host what it
// serves. The host looks the tables up by the unmangled names below, reads
// each one up to its all-zero end row and never writes to it.
#pragma once

#include <cstdint>

namespace ORVA {
class APIRequest;
class APIResponse;
}  // namespace ORVA

// Serves one request: hands its outcome to the response before returning.
using APIEntryFunction = void (*)(ORVA::APIRequest*, ORVA::APIResponse*);

// Checks a request's parameters before the entry function runs. On false the
// response already holds the refusal and the host must not run the method.
using APICheckFunction = bool (*)(ORVA::APIRequest*, ORVA::APIResponse*);

struct APITableEntry {
    const char* api;
    int32_t version;
    const char* method;
    APIEntryFunction entry;
};

struct APICheckTableEntry {
    const char* api;
    int32_t version;
    const char* method;
    APICheckFunction check;
    // Reserved by the host's table layout; modules set both to 0. (The
    // host's own modules mark a method that writes in reserved0.)
    int32_t reserved0;
    int32_t reserved1;
};

// The symbols a module exports, and their types as the host calls them.
#define ORVA_API_TABLE_SYMBOL "GetAPITable"
#define ORVA_API_CHECK_TABLE_SYMBOL "GetAPICheckTable"
using GetAPITableFunction = const APITableEntry* (*)();
using GetAPICheckTableFunction = const APICheckTableEntry* (*)();
