// Snapshot selectors and the attribute filter. A filter is one or more
// terms joined by "&&"; a term is an attribute name ("desc", "hide",
// "created"), "==" or "!=", and a value: the rest of the term, possibly
// empty, compared with the attribute's text exactly. A value holding "=="
// or "!=" is refused rather than read as a second comparison, and nothing
// is trimmed, so " hide==false" names no attribute and is refused.
#include "snapshots/selector.h"

#include <exception>
#include <memory>
#include <string_view>

#include "snapshots/attribute_cache.h"
#include "snapshots/attribute_store.h"
#include "snapshots/share_record.h"
#include "wfm/c_boundary.h"
#include "wfm/wfm_error.h"

namespace orva {

namespace {

constexpr std::string_view kAnd = "&&";

struct Term {
    std::string_view attr;
    bool equal = true;
    std::string_view value;
};

bool ParseTerm(std::string_view text, Term& term) {
    size_t end = 0;
    while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
    term.attr = text.substr(0, end);
    const std::string_view op = text.substr(end, 2);
    if (!AttributeStore::IsAttributeName(term.attr) || (op != "==" && op != "!=")) {
        return false;
    }
    term.equal = op == "==";
    term.value = text.substr(end + 2);
    return term.value.find("==") == std::string_view::npos &&
           term.value.find("!=") == std::string_view::npos;
}

// Calls `visit` with each term of `filter` in order; false when the text is
// not a filter, or as soon as `visit` returns false.
template <typename Visit>
bool ForEachTerm(std::string_view filter, Visit visit) {
    while (true) {
        const size_t andAt = filter.find(kAnd);
        Term term;
        if (!ParseTerm(filter.substr(0, andAt), term) || !visit(term)) return false;
        if (andAt == std::string_view::npos) return true;
        filter.remove_prefix(andAt + kAnd.size());
    }
}

bool IsAttributeFilter(std::string_view filter) {
    return ForEachTerm(filter, [](const Term&) { return true; });
}

}  // namespace

int Select(const ORVAShareSnapSelector* selector, const ORVAShare& share, const char* snapshot) {
    if (selector == nullptr) return 1;
    for (const ORVAShareSnapSelector::Filter& filter : selector->filters) {
        const int passes = filter.select(&share, snapshot, filter.text.c_str());
        if (passes <= 0) return passes;
    }
    return 1;
}

}  // namespace orva

extern "C" {

int ORVAShareSnapAttrSelector(const ORVAShare* share, const char* snapshot, const char* filter) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        if (!ArgumentsGiven(share, snapshot, filter)) return -1;
        const AttributeStore* store = Attributes(*share);
        if (store == nullptr) return -1;
        bool passes = true;
        const bool parsed = ForEachTerm(filter, [&](const Term& term) {
            std::string_view value;
            store->GetText(snapshot, term.attr, value);
            passes = passes && (value == term.value) == term.equal;
            return true;
        });
        if (!parsed) {
            SetWfmError(kWfmBadFilter);
            return -1;
        }
        return passes ? 1 : 0;
    });
}

int ORVAShareSnapSelectorAdd(ORVAShareSnapSelector** selector, ORVAShareSnapSelectFunction select,
                             const char* filter) {
    using namespace orva;
    return CBoundary(-1, [&]() -> int {
        // The attribute filter's text is checked here, once, so that a
        // listing never meets a filter it cannot evaluate; other functions
        // judge their own filters.
        if (!ArgumentsGiven(selector, select, filter)) return -1;
        if (select == ORVAShareSnapAttrSelector && !IsAttributeFilter(filter)) {
            SetWfmError(kWfmBadFilter);
            return -1;
        }
        std::unique_ptr<ORVAShareSnapSelector> made;
        if (*selector == nullptr) made = std::make_unique<ORVAShareSnapSelector>();
        ORVAShareSnapSelector& target = made ? *made : **selector;
        target.filters.push_back({select, filter});
        if (made) *selector = made.release();
        return 0;
    });
}

void ORVAShareSnapEnumFree(ORVAShareSnapSelector* selector) { delete selector; }

}  // extern "C"
