// The inside of a snapshot selector (ORVAShareSnapSelector): a chain of
// filters that a snapshot passes when each of them passes it.
#pragma once

#include <string>
#include <vector>

#include <orva/share.h>

struct ORVAShareSnapSelector {
    struct Filter {
        ORVAShareSnapSelectFunction select;
        std::string text;
    };
    std::vector<Filter> filters;
};

namespace orva {

// Positive when `snapshot` passes every filter of `selector` (a null
// selector passes everything), 0 when one refuses it, negative (with the
// file-manager error set) when one cannot be evaluated.
int Select(const ORVAShareSnapSelector* selector, const ORVAShare& share, const char* snapshot);

}  // namespace orva
