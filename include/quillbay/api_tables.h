// The module's exported tables; the only symbols it exports.
#pragma once

#include <orva/webapi_table.h>

#define QUILLBAY_EXPORT __attribute__((visibility("default")))

extern "C" {

QUILLBAY_EXPORT extern const APITableEntry gTable[];
QUILLBAY_EXPORT const APITableEntry* GetAPITable();

QUILLBAY_EXPORT extern const APICheckTableEntry gCheckTable[];
QUILLBAY_EXPORT const APICheckTableEntry* GetAPICheckTable();

}  // extern "C"
