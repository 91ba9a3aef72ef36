/*
 * Converts between the text of an attribute store and a sorted map of snapshot attributes. Parsing
 * is one forward pass by recursive descent: Store reads the outer object, Snapshots its entries,
 * Attributes the members of an entry, and String and Bool the values, with at_ as their shared
 * position. The first failure is recorded in error_ and travels back up as false. Formatting walks
 * the map in key order and escapes strings with Quote, in a form that String reads back.
 */
#include "snapshots/attribute_file.h"

#include <cstdio>

namespace orva {

namespace {

constexpr std::string_view kSnapshots = "snapshots";
constexpr std::string_view kDesc = "desc";
constexpr std::string_view kHide = "hide";
constexpr std::string_view kCreated = "created";
constexpr std::string_view kScheduled = "scheduled";
constexpr std::string_view kKeep = "keep";
constexpr std::string_view kBy = "by";

// Encodes one code point in one to four bytes: the lead byte carries the top bits, each following
// byte six more. For 0xe9 the lead is 0xc0 | 3 = 0xc3 and the next byte 0x80 | 0x29 = 0xa9.
// Surrogates must be joined or refused before the call, as Escape does.
void AppendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Holds a view of the text, not a copy, so the text must outlive the reader. at_ never passes
// text_.size(); the substr calls and the subtraction in Hex rely on that. One reader serves one
// parse, since neither at_ nor error_ is reset.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool Store(AttributeEntries& entries) {
        std::string key;
        if (!Expect('{') || !String(key)) return false;
        if (key != kSnapshots) return Fail("expected \"snapshots\"");
        if (!Expect(':') || !Snapshots(entries) || !Expect('}')) return false;
        // FormatAttributeFile ends its text with a newline, so white space has to be skipped
        // before the end is checked.
        SkipSpace();
        return at_ == text_.size() || Fail("expected the end of the file");
    }

    const std::string& error() const { return error_; }

private:
    bool Snapshots(AttributeEntries& entries) {
        if (!Expect('{')) return false;
        // An empty object has to be caught here, because the loop below demands a name first. The
        // same demand makes a comma before the closing brace an error.
        if (Next('}')) return true;
        do {
            std::string name;
            SnapshotAttributes attributes;
            if (!String(name) || !Expect(':') || !Attributes(attributes)) return false;
            // The file is written sorted, so each entry goes in at the end.
            const size_t before = entries.size();
            entries.emplace_hint(entries.end(), std::move(name), std::move(attributes));
            // emplace_hint adds nothing when the name is already there, so an unchanged size
            // reveals the duplicate. A file out of order still parses; the hint then only saves no
            // time.
            if (entries.size() == before) return Fail("a snapshot named twice");
        } while (Next(','));
        return Expect('}');
    }

    // Takes the members in any order and marks each with its bit in `seen`. A member that is
    // absent leaves its field untouched, so the caller passes a fresh object to get the defaults.
    bool Attributes(SnapshotAttributes& attributes) {
        enum : unsigned {
            kHasDesc = 1,
            kHasHide = 2,
            kHasCreated = 4,
            kHasScheduled = 8,
            kHasKeep = 16,
            kHasBy = 32
        };
        unsigned seen = 0;
        if (!Expect('{')) return false;
        do {
            std::string key;
            if (!String(key) || !Expect(':')) return false;
            unsigned member = 0;
            bool ok = false;
            if (key == kDesc) {
                member = kHasDesc;
                ok = String(attributes.desc);
            } else if (key == kHide) {
                member = kHasHide;
                ok = Bool(attributes.hide);
            } else if (key == kCreated) {
                member = kHasCreated;
                ok = String(attributes.created);
            } else if (key == kScheduled) {
                member = kHasScheduled;
                ok = Bool(attributes.scheduled);
            } else if (key == kKeep) {
                member = kHasKeep;
                ok = Bool(attributes.keep);
            } else if (key == kBy) {
                member = kHasBy;
                ok = String(attributes.by);
            } else {
                return Fail(
                    "expected \"desc\", \"hide\", \"created\", \"scheduled\", \"keep\" or "
                    "\"by\"");
            }
            if (!ok) return false;
            // The second value has already overwritten the first here, which does not matter
            // because the whole parse fails.
            if ((seen & member) != 0) return Fail("\"" + key + "\" twice");
            seen |= member;
        } while (Next(','));
        const unsigned required = kHasDesc | kHasHide | kHasCreated;
        // The required bits make 1 | 2 | 4 = 7. An entry with only "desc" and "hide" has seen = 3,
        // and 3 & 7 is not 7, so it is refused; the optional bits are masked out.
        if ((seen & required) != required) {
            return Fail("expected all of \"desc\", \"hide\" and \"created\"");
        }
        return Expect('}');
    }

    bool Bool(bool& value) {
        SkipSpace();
        for (const bool candidate : {true, false}) {
            const std::string_view word = candidate ? "true" : "false";
            // substr stops at the end of the text, so a cut-off "tru" just compares unequal.
            // Letters after a matched word are left for the caller, which accepts only a comma or
            // a brace next.
            if (text_.substr(at_, word.size()) == word) {
                at_ += word.size();
                value = candidate;
                return true;
            }
        }
        return Fail("expected true or false");
    }

    bool String(std::string& out) {
        if (!Expect('"')) return false;
        out.clear();
        while (at_ < text_.size()) {
            // Plain characters in one piece: most strings have no escape.
            size_t end = at_;
            // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8
            // sequences, would otherwise be negative and look like control characters.
            while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
                   static_cast<unsigned char>(text_[end]) >= 0x20) {
                ++end;
            }
            out.append(text_.data() + at_, end - at_);
            at_ = end;
            if (at_ == text_.size()) break;
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c != '\\') return Fail("a control character in a string");
            if (!Escape(out)) return false;
        }
        return Fail("an unterminated string");
    }

    bool Escape(std::string& out) {
        if (at_ >= text_.size()) return Fail("an unterminated string");
        const char c = text_[at_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return Fail("an unknown escape");
        }
        unsigned long code = 0;
        if (!Hex(code)) return false;
        if (code >= 0xdc00 && code <= 0xdfff) return Fail("a lone low surrogate");
        if (code >= 0xd800 && code <= 0xdbff) {
            unsigned long low = 0;
            if (text_.substr(at_, 2) != "\\u") return Fail("a lone high surrogate");
            at_ += 2;
            if (!Hex(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return Fail("a lone high surrogate");
            code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        AppendUtf8(out, code);
        return true;
    }

    // Adds four digits to `code`, which the caller must have set to 0: "00e9" runs through 0, 0,
    // 14 and 14 * 16 + 9 = 233. The length is checked once up front, so the loop can index without
    // a check of its own.
    bool Hex(unsigned long& code) {
        if (text_.size() - at_ < 4) return Fail("a short \\u escape");
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return Fail("a bad \\u escape");
            code = code * 16 + static_cast<unsigned long>(digit);
        }
        return true;
    }

    void SkipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }

    // Takes `c`, after white space, when it comes next.
    bool Next(char c) {
        SkipSpace();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool Expect(char c) { return Next(c) || Fail(std::string("expected '") + c + "'"); }

    bool Fail(const std::string& what) {
        // Keeps the first message only. The offset is where the reader stands, which is one past
        // the offending character when that has already been taken. The constant false lets
        // callers write `return Fail(...)` or chain it with ||.
        if (error_.empty()) error_ = what + " at byte " + std::to_string(at_);
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
    std::string error_;
};

void Quote(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

bool ParseAttributeFile(std::string_view content, AttributeEntries& entries, std::string& error) {
    AttributeEntries parsed;
    Reader reader(content);
    if (!reader.Store(parsed)) {
        error = reader.error();
        return false;
    }
    // Store fills its map as it goes, so it works on a local one that is handed over only after
    // the last check.
    entries = std::move(parsed);
    return true;
}

std::string FormatAttributeFile(const AttributeEntries& entries) {
    std::string out = "{\"snapshots\": {";
    // Putting the separator before each entry avoids a trailing comma, which the reader would
    // refuse. With no entries the braces hold only a newline, and Snapshots accepts that as empty.
    const char* separator = "\n";
    for (const auto& [name, attributes] : entries) {
        out += separator;
        separator = ",\n";
        out += "  ";
        Quote(out, name);
        out += ": {\"desc\": ";
        Quote(out, attributes.desc);
        out += ", \"hide\": ";
        out += attributes.hide ? "true" : "false";
        out += ", \"created\": ";
        Quote(out, attributes.created);
        if (attributes.scheduled) out += ", \"scheduled\": true";
        if (attributes.keep) out += ", \"keep\": true";
        if (!attributes.by.empty()) {
            out += ", \"by\": ";
            Quote(out, attributes.by);
        }
        out += '}';
    }
    out += "\n}}\n";
    return out;
}

}  // namespace orva
