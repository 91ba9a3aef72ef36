// The plug-in as the host gets it: the built shared object's soname and
// exported symbols as its ELF file states them, and its tables and one
// request reached through dlopen and dlsym only. The module's undefined
// host symbols bind to the doubles that this executable exports.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <orva/webapi_table.h>

#include "fake_request.h"
#include "host_double.h"

namespace {

// What the dynamic linker sees of the file.
struct DynamicView {
    std::string soname;
    // Kept apart from the string, so that a file without a DT_SONAME entry can be told from one
    // whose entry names an empty string.
    bool hasSoname = false;
    // Defined global and weak symbols of .dynsym, with their ELF type.
    std::map<std::string, int> exported;
};

// Copies with memcpy rather than casting a pointer into the buffer, because an offset taken from
// the file need not be aligned for T. T has to be trivially copyable, as the ELF structs are. On
// false, out is left as it was.
template <typename T>
bool ReadAt(const std::vector<char>& file, uint64_t offset, T& out) {
    // The offset is tested first, so the subtraction cannot wrap below zero, and no sum of offset
    // and size is formed that could overflow. With a 100-byte file and the 64-byte ELF header,
    // offset 36 is the last that passes; at 40 only 60 bytes remain and the read is refused.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Resolves an index relative to the start of a string table section, which is how both d_val of
// DT_SONAME and st_name refer to their names.
bool StringAt(const std::vector<char>& file, const Elf64_Shdr& table,
              uint64_t index, std::string& out) {
    if (index >= table.sh_size || table.sh_offset + table.sh_size > file.size())
        return false;
    const char* start = file.data() + table.sh_offset + index;
    // The length is bounded by what is left of the table, so a last string without a NUL ends with
    // its table: in a table of 20 bytes, index 15 yields at most 5.
    out.assign(start, strnlen(start, table.sh_size - index));
    return true;
}

// Reads the dynamic section and the dynamic symbol table through the
// section headers; false on anything that is not a sound 64-bit ELF file.
bool ReadDynamicView(const std::vector<char>& file, DynamicView& view) {
    Elf64_Ehdr header;
    // ReadAt has to come first: the later operands read header fields that it fills. The
    // e_shentsize test matters because the loop below steps through the section headers by
    // sizeof(Elf64_Shdr).
    if (!ReadAt(file, 0, header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i) {
        if (!ReadAt(file, header.e_shoff + i * sizeof(Elf64_Shdr),
                    sections[i])) {
            return false;
        }
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNAMIC && section.sh_type != SHT_DYNSYM)
            continue;
        // For both section types sh_link is the index of the string table that holds their names,
        // so it is checked before it is used as a subscript.
        if (section.sh_link >= sections.size()) return false;
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNAMIC) {
            // Only whole entries are read. An Elf64_Dyn takes 16 bytes, so a section of 40 bytes
            // gives entries at 0 and 16 and its last 8 bytes are ignored.
            for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size;
                 at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                if (!ReadAt(file, section.sh_offset + at, entry)) return false;
                // DT_NULL ends the array, whatever room the section still has after it.
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag != DT_SONAME) continue;
                if (!StringAt(file, strings, entry.d_un.d_val, view.soname))
                    return false;
                view.hasSoname = true;
            }
            continue;
        }
        // Entry 0 is the null symbol.
        for (uint64_t at = sizeof(Elf64_Sym);
             at + sizeof(Elf64_Sym) <= section.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            if (!ReadAt(file, section.sh_offset + at, symbol)) return false;
            const int bind = ELF64_ST_BIND(symbol.st_info);
            // An undefined symbol is an import, here such as the host functions the module calls,
            // and a local one cannot be bound to from outside. Neither counts as exported.
            if (symbol.st_shndx == SHN_UNDEF ||
                (bind != STB_GLOBAL && bind != STB_WEAK)) {
                continue;
            }
            std::string name;
            if (!StringAt(file, strings, symbol.st_name, name)) return false;
            // Keyed by name, so a name that occurs twice keeps the type of its later entry.
            view.exported[name] = ELF64_ST_TYPE(symbol.st_info);
        }
    }
    return true;
}

TEST(SharedObjectFileTest, HasItsSonameAndExportsOnlyTheTables) {
    std::ifstream in(MODULE_PATH, std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << MODULE_PATH;
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named file.
    const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    DynamicView view;
    ASSERT_TRUE(ReadDynamicView(file, view)) << MODULE_PATH;

    EXPECT_TRUE(view.hasSoname);
    EXPECT_EQ(view.soname, "ORVA.Quillbay.Snapshot.so");
    const std::map<std::string, int> expected = {
        {"GetAPITable", STT_FUNC},
        {"GetAPICheckTable", STT_FUNC},
        {"gTable", STT_OBJECT},
        {"gCheckTable", STT_OBJECT},
    };
    // Comparing whole maps makes a surplus export fail just as a missing one or one of the wrong
    // type does.
    EXPECT_EQ(view.exported, expected);
}

class LoadedPluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        doubles::ResetHost();
        // RTLD_NOW resolves every undefined function here, so a host symbol without a double fails
        // the load and not some later call. RTLD_LOCAL keeps the module's symbols out of the
        // global scope, which leaves the handle as the way to them.
        plugin_ = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin_, nullptr) << dlerror();
    }

    // Runs also after a failed assertion, so that no test leaves the
    // plug-in loaded for the next.
    void TearDown() override {
        // Still null when dlopen failed in SetUp; the test body is skipped then, but this function
        // runs.
        if (plugin_ != nullptr) {
            EXPECT_EQ(dlclose(plugin_), 0) << dlerror();
        }
        doubles::ResetHost();
    }

    void* Symbol(const char* name) {
        // Clears any earlier error, so that the message printed below belongs to this dlsym call.
        dlerror();
        void* address = dlsym(plugin_, name);
        EXPECT_NE(address, nullptr) << name << ": " << dlerror();
        return address;
    }

    // Null when the symbol is missing, so callers assert before they read rows. The table lies in
    // the plug-in and is gone after dlclose.
    const APITableEntry* MethodTable() {
        const auto get = reinterpret_cast<GetAPITableFunction>(
            Symbol(ORVA_API_TABLE_SYMBOL));
        return get == nullptr ? nullptr : get();
    }

    const APICheckTableEntry* CheckTable() {
        const auto get = reinterpret_cast<GetAPICheckTableFunction>(
            Symbol(ORVA_API_CHECK_TABLE_SYMBOL));
        return get == nullptr ? nullptr : get();
    }

    void* plugin_ = nullptr;
};

struct Row {
    int32_t version;
    const char* method;
};

TEST_F(LoadedPluginTest, TablesReadAsTheHostReadsThem) {
    const Row methodRows[] = {{1, "list"}, {1, "history"}, {1, "desc"},
                              {2, "list"}, {2, "history"}, {2, "desc"}};
    const Row checkRows[] = {{2, "desc"}, {2, "list"}, {2, "history"},
                             {1, "desc"}, {1, "list"}, {1, "history"}};
    const APITableEntry* methods = MethodTable();
    const APICheckTableEntry* checks = CheckTable();
    ASSERT_NE(methods, nullptr);
    ASSERT_NE(checks, nullptr);
    // The getter must hand out the exported array itself, not a copy of it.
    EXPECT_EQ(static_cast<const void*>(methods), Symbol("gTable"));
    EXPECT_EQ(static_cast<const void*>(checks), Symbol("gCheckTable"));

    // One loop serves both tables because both expected lists have six rows.
    for (size_t i = 0; i < std::size(methodRows); ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_STREQ(methods[i].api, "ORVA.Quillbay.Snapshot");
        EXPECT_EQ(methods[i].version, methodRows[i].version);
        EXPECT_STREQ(methods[i].method, methodRows[i].method);
        EXPECT_NE(methods[i].entry, nullptr);
        EXPECT_EQ(methods[i].entry, methods[0].entry);

        EXPECT_STREQ(checks[i].api, "ORVA.Quillbay.Snapshot");
        EXPECT_EQ(checks[i].version, checkRows[i].version);
        EXPECT_STREQ(checks[i].method, checkRows[i].method);
        EXPECT_NE(checks[i].check, nullptr);
        EXPECT_EQ(checks[i].reserved0, 0);
        EXPECT_EQ(checks[i].reserved1, 0);
    }
    // Index 6, the all-zero row that tells a reader without a count where to stop.
    const APITableEntry& methodEnd = methods[std::size(methodRows)];
    EXPECT_TRUE(methodEnd.api == nullptr && methodEnd.version == 0 &&
                methodEnd.method == nullptr && methodEnd.entry == nullptr);
    const APICheckTableEntry& checkEnd = checks[std::size(checkRows)];
    EXPECT_TRUE(checkEnd.api == nullptr && checkEnd.version == 0 &&
                checkEnd.method == nullptr && checkEnd.check == nullptr &&
                checkEnd.reserved0 == 0 && checkEnd.reserved1 == 0);
}

// One "desc" request the way the host runs it: the check of its row, then
// the entry of its row.
TEST_F(LoadedPluginTest, ServesARequestThroughItsRows) {
    const APITableEntry* methods = MethodTable();
    const APICheckTableEntry* checks = CheckTable();
    ASSERT_NE(methods, nullptr);
    ASSERT_NE(checks, nullptr);
    // The two tables are ordered differently: version 2 of "desc" is row 0 here and row 5 in the
    // method table.
    const APICheckTableEntry& checkRow = checks[0];
    const APITableEntry& methodRow = methods[5];
    ASSERT_STREQ(checkRow.method, "desc");
    ASSERT_STREQ(methodRow.method, "desc");

    const std::string path = "/photos/#snapshot/S1";
    doubles::HostScript& host = doubles::Script();
    host.previousMask = 0157;
    host.pathInfo.path = path;
    host.pathInfo.sharePath = "/photos";
    host.pathInfo.realPath = "/volume1/photos/#snapshot/S1";
    host.pathInfo.shareName = "photos";
    host.pathInfo.shareRealPath = "/volume1/photos";
    // Keyed by the last element of the path above; the 0 is the result the attribute read returns,
    // the text what it delivers.
    host.descs["S1"] = {0, "before the upgrade"};
    doubles::FakeRequest request;
    request.method = "desc";
    request.params["path"] = path;
    doubles::FakeResponse response;

    ASSERT_TRUE(checkRow.check(&request, &response));
    // A passing check leaves the response untouched, so the single outcome counted below can only
    // come from the entry.
    ASSERT_TRUE(response.outcomes.empty());
    methodRow.entry(&request, &response);

    Json::Value result(Json::objectValue);
    result["desc"] = "before the upgrade";
    ASSERT_EQ(response.outcomes.size(), 1u);
    EXPECT_EQ(response.outcomes[0].first, 0);
    EXPECT_EQ(response.outcomes[0].second, result)
        << doubles::Compact(response.outcomes[0].second);

    const doubles::HostRecord& record = doubles::Record();
    // Fatal, since front() and back() need a non-empty list.
    ASSERT_FALSE(record.calls.empty());
    // As the check ran before the entry, this also shows that the check made no recorded host
    // call.
    EXPECT_EQ(record.calls.front(), "WfmLibUmask()");
    EXPECT_EQ(record.calls.back(), "WfmLibRestoreUmask(0157)");
    EXPECT_TRUE(record.logs.empty());
    EXPECT_TRUE(record.live.empty());
    EXPECT_TRUE(record.badReleases.empty());
    EXPECT_EQ(record.enumsAlive, 0);
}

}  // namespace
