// POSIX ACLs as the kernel keeps them in a file's extended attributes, for
// the tests that check a copy keeps its original's.
#pragma once

#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orva::testing {

// Tags of an ACL's entries, and the id of those that name nobody.
inline constexpr uint32_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10,
                          kAclOther = 0x20, kAclNoId = 0xffffffff;

// An ACL's attribute value: its version, then per entry a tag, the rights
// and an id, given sorted by tag and id.
inline std::string AclValue(const std::vector<std::array<uint32_t, 3>>& entries) {
    std::string value;
    const auto add = [&value](uint32_t number, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) value += static_cast<char>((number >> (8 * i)) & 0xff);
    };
    add(2, 4);
    for (const auto& [tag, rights, id] : entries) {
        add(tag, 2);
        add(rights, 2);
        add(id, 4);
    }
    return value;
}

// user::RIGHTS user:UID:RIGHTS group::--- mask::RIGHTS other::---
// (RIGHTS 6: rw-, 7: rwx): for one named user beside the owner, whose mode
// then shows RIGHTS for its group.
inline std::string OneNamedUsersAcl(uint32_t uid, uint32_t rights) {
    return AclValue({{kAclUserObj, rights, kAclNoId},
                     {kAclUser, rights, uid},
                     {kAclGroupObj, 0, kAclNoId},
                     {kAclMask, rights, kAclNoId},
                     {kAclOther, 0, kAclNoId}});
}

inline bool SetXattr(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// The attribute's value; "" when it has none.
inline std::string Xattr(const std::string& path, const char* name) {
    char value[512];
    const ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? std::string() : std::string(value, static_cast<size_t>(length));
}

}  // namespace orva::testing
