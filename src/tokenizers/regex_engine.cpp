/*
 * Implements a small backtracking regex engine over 32-bit pattern code points: Parser turns a
 * pattern into a Node tree while collecting character classes, Compiler flattens the tree into an
 * Inst program, and Matcher runs that program over byte or char32_t text. Regex owns the compiled
 * Program, and its constructor finishes parsing and compiling before any search. Alternatives are
 * tried in written order and the first path reaching the final kOpMatch wins, so results follow
 * priority, not length. split_units repeats searches to cut each text segment into the lengths of
 * its gaps and matches.
 */
#include "tokenizers/regex_engine.h"

#include <algorithm>
#include <limits>

namespace engine::tokenizers {
namespace {

// Marks an unbounded quantifier maximum; parse_count saturates written counts one below it, so a
// literal count never reads as unbounded.
constexpr std::uint32_t kInfinite = std::numeric_limits<std::uint32_t>::max();
// Checked before compiling each node, so a pattern that expands into too many instructions throws
// RegexError instead of growing without limit.
constexpr std::size_t kMaxProgramSize = 1u << 20;

using Range = std::pair<std::uint32_t, std::uint32_t>;

// ASCII-only word test for \b and \B; any unit above 127 counts as non-word, so an accented letter
// borders a word boundary.
bool is_word_unit(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Takes its argument by value so it can sort a copy; next runs in 64 bits so r.second + 1 at
// 0xFFFFFFFF cannot wrap. E.g. {('0','9')} yields (0,47) and (58,0xFFFFFFFF).
std::vector<Range> complement(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    std::uint64_t next = 0;
    for (const Range& r : ranges) {
        if (r.first > next) out.emplace_back(std::uint32_t(next), r.first - 1);
        next = std::max<std::uint64_t>(next, std::uint64_t(r.second) + 1);
    }
    // Skipped only when some range reached 0xFFFFFFFF, leaving nothing above it.
    if (next <= 0xFFFFFFFFu) out.emplace_back(std::uint32_t(next), 0xFFFFFFFFu);
    return out;
}

// Called only with d, D, s, S, w or W, so default stands for W. \s here covers only tab through
// carriage return plus space.
std::vector<Range> escape_class_ranges(std::uint32_t letter) {
    switch (letter) {
        case 'd':
            return {{'0', '9'}};
        case 's':
            return {{0x09, 0x0D}, {0x20, 0x20}};
        case 'w':
            return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        case 'D':
            return complement({{'0', '9'}});
        case 'S':
            return complement({{0x09, 0x0D}, {0x20, 0x20}});
        default:
            return complement({{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}});
    }
}

// A bracket or escape class: sorted, merged ranges plus a 128-bit ASCII bitmap; negated is applied
// when testing, never folded into the ranges.
struct CharClass {
    bool negated = false;
    std::vector<Range> ranges;
    std::uint64_t ascii[2] = {0, 0};

    // Must run after the last range is added and before contains(), since the binary search and
    // the bitmap both depend on sorted, merged ranges.
    void finish() {
        std::sort(ranges.begin(), ranges.end());
        std::vector<Range> merged;
        for (const Range& r : ranges) {
            // Overlapping or adjacent ranges merge, e.g. ('a','c') and ('d','f') become ('a','f');
            // the 64-bit sum avoids wrapping at 0xFFFFFFFF.
            if (!merged.empty() && std::uint64_t(r.first) <= std::uint64_t(merged.back().second) + 1)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        ranges = std::move(merged);
        // The bitmap records raw membership through lookup, ignoring negated, which contains()
        // applies afterwards.
        for (std::uint32_t c = 0; c < 128; ++c)
            if (lookup(c)) ascii[c >> 6] |= std::uint64_t(1) << (c & 63);
    }
    // upper_bound finds the first range starting after c; c is a member only if the range before
    // it ends at or after c.
    bool lookup(std::uint32_t c) const {
        const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                         [](std::uint32_t v, const Range& r) { return v < r.first; });
        return it != ranges.begin() && c <= (it - 1)->second;
    }
    bool contains(std::uint32_t c) const {
        // ASCII units take the bitmap, others the binary search; comparing with negated turns
        // membership into its opposite for [^...].
        const bool in = c < 128 ? ((ascii[c >> 6] >> (c & 63)) & 1) != 0 : lookup(c);
        return in != negated;
    }
};

// Parse tree node: cls indexes the shared class list for kClass, min, max and greedy matter only
// for kRepeat, and kLook and kNegLook keep their body in kids[0].
struct Node {
    enum Kind { kClass, kAny, kSeq, kAlt, kRepeat, kBol, kEol, kWordB, kNotWordB, kLook, kNegLook } kind;
    int cls = -1;
    std::vector<std::unique_ptr<Node>> kids;
    std::uint32_t min = 0, max = 0;
    bool greedy = true;
    explicit Node(Kind k) : kind(k) {}
};
using NodeP = std::unique_ptr<Node>;

enum Op : std::uint8_t {
    kOpClass,
    kOpAny,
    kOpSplit,
    kOpJmp,
    kOpMark,
    kOpCheck,
    kOpBol,
    kOpEol,
    kOpWordB,
    kOpNotWordB,
    kOpLook,
    kOpNegLook,
    kOpRepeatClass,
    kOpMatch
};

struct Inst {
    Op op;
    std::int32_t x = 0;  // jump target, class index, register, or sub-program start
    std::int32_t y = 0;  // second target, or pc after a sub-program
    // Used only by kOpRepeatClass, as the count bounds.
    std::uint32_t min = 0, max = 0;
};

// Recursive descent with alternation binding loosest, then sequence, then one term with its
// quantifier; i_ is the single cursor, and every class built is appended to the caller's vector
// that Node::cls indexes.
class Parser {
public:
    Parser(const std::vector<std::uint32_t>& pattern, std::vector<CharClass>& classes)
        : p_(pattern), classes_(classes) {}

    NodeP parse() {
        NodeP node = parse_alt();
        // parse_alt stops only at the end or at a ')' it cannot close, so leftover input means a
        // stray ')'.
        if (i_ < p_.size()) fail("unmatched ')'");
        return node;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw RegexError(what + " at position " + std::to_string(i_));
    }
    bool at(std::uint32_t c) const { return i_ < p_.size() && p_[i_] == c; }

    NodeP parse_alt() {
        auto alt = std::make_unique<Node>(Node::kAlt);
        alt->kids.push_back(parse_seq());
        while (at('|')) {
            ++i_;
            alt->kids.push_back(parse_seq());
        }
        // A single branch is returned unwrapped, so no split is compiled for it.
        if (alt->kids.size() == 1) return std::move(alt->kids[0]);
        return alt;
    }

    NodeP parse_seq() {
        auto seq = std::make_unique<Node>(Node::kSeq);
        while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') seq->kids.push_back(parse_term());
        return seq;
    }

    int add_class(CharClass cls) {
        cls.finish();
        classes_.push_back(std::move(cls));
        return int(classes_.size() - 1);
    }
    NodeP class_node(CharClass cls) {
        auto n = std::make_unique<Node>(Node::kClass);
        n->cls = add_class(std::move(cls));
        return n;
    }
    // Literal units become one-member classes, so every unit test goes through CharClass.
    NodeP char_node(std::uint32_t c) {
        CharClass cls;
        cls.ranges.emplace_back(c, c);
        return class_node(std::move(cls));
    }

    // Reads exactly `digits` hex digits, e.g. "00B5" gives 0xB5; running out of input or a non-hex
    // digit throws.
    std::uint32_t parse_hex(int digits) {
        std::uint32_t v = 0;
        for (int k = 0; k < digits; ++k, ++i_) {
            if (i_ >= p_.size()) fail("incomplete hexadecimal escape");
            const std::uint32_t c = p_[i_];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = int(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = int(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = int(c - 'A' + 10);
            if (d < 0) fail("invalid hexadecimal escape");
            v = v * 16 + std::uint32_t(d);
        }
        return v;
    }

    // After the backslash. Returns a unit in `unit`, or class ranges in
    // `ranges`, or an assertion kind.
    enum class Escape { kUnit, kClass, kWordB, kNotWordB };
    Escape parse_escape(bool in_class, std::uint32_t& unit, std::vector<Range>& ranges) {
        if (i_ >= p_.size()) fail("trailing backslash");
        const std::uint32_t c = p_[i_++];
        switch (c) {
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W':
                ranges = escape_class_ranges(c);
                return Escape::kClass;
            case 'b':
                if (in_class) {
                    unit = 0x08;
                    return Escape::kUnit;
                }
                return Escape::kWordB;
            case 'B':
                if (in_class) fail("invalid escape in bracket expression");
                return Escape::kNotWordB;
            case 'n':
                unit = 0x0A;
                return Escape::kUnit;
            case 'r':
                unit = 0x0D;
                return Escape::kUnit;
            case 't':
                unit = 0x09;
                return Escape::kUnit;
            case 'f':
                unit = 0x0C;
                return Escape::kUnit;
            case 'v':
                unit = 0x0B;
                return Escape::kUnit;
            case '0':
                if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') fail("invalid octal escape");
                unit = 0;
                return Escape::kUnit;
            case 'x':
                unit = parse_hex(2);
                return Escape::kUnit;
            case 'u':
                unit = parse_hex(4);
                return Escape::kUnit;
            case 'c':
                // OR-ing 0x20 lowers ASCII letters so either case passes; % 32 maps both 'J' (74)
                // and 'j' (106) to 10.
                if (i_ < p_.size() && ((p_[i_] | 0x20) >= 'a' && (p_[i_] | 0x20) <= 'z')) {
                    unit = p_[i_++] % 32;
                    return Escape::kUnit;
                }
                fail("invalid control escape");
            default:
                break;
        }
        if (c >= '1' && c <= '9') fail("back-references are not supported");
        // Unknown letters, digits and '_' throw instead of standing for themselves, so property
        // escapes such as \p{L} are rejected here; punctuation escapes like \. or \[ give their
        // own unit.
        if (c < 0x80 && is_word_unit(c)) fail("invalid escape");
        unit = c;
        return Escape::kUnit;
    }

    NodeP parse_class() {
        ++i_;  // '['
        CharClass cls;
        if (at('^')) {
            cls.negated = true;
            ++i_;
        }
        // One member: a unit (returns true) or class ranges added directly.
        auto member = [&](std::uint32_t& unit) {
            if (i_ >= p_.size()) fail("missing ']'");
            if (p_[i_] != '\\') {
                unit = p_[i_++];
                return true;
            }
            ++i_;
            std::vector<Range> ranges;
            if (parse_escape(true, unit, ranges) == Escape::kUnit) return true;
            cls.ranges.insert(cls.ranges.end(), ranges.begin(), ranges.end());
            return false;
        };
        while (i_ < p_.size() && p_[i_] != ']') {
            std::uint32_t lo = 0;
            if (!member(lo)) continue;
            // A '-' starts a range only when something other than ']' follows, so in "[a-]" the
            // '-' is literal.
            if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
                ++i_;
                std::uint32_t hi = 0;
                // When the upper end is a class escape such as \d, member has already added its
                // ranges, and lo and '-' become literals: "[a-\d]" matches a, '-', or a digit.
                if (!member(hi)) {
                    cls.ranges.emplace_back(lo, lo);
                    cls.ranges.emplace_back('-', '-');
                    continue;
                }
                // Endpoints compare by code value, so "[z-a]" throws.
                if (hi < lo) fail("invalid range in bracket expression");
                cls.ranges.emplace_back(lo, hi);
            } else {
                cls.ranges.emplace_back(lo, lo);
            }
        }
        if (i_ >= p_.size()) fail("missing ']'");
        ++i_;
        return class_node(std::move(cls));
    }

    // Returns false when no digit is present; the value saturates at kInfinite - 1, so an enormous
    // count stays finite.
    bool parse_count(std::uint32_t& value) {
        std::uint64_t v = 0;
        const std::size_t start = i_;
        while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
            v = std::min<std::uint64_t>(v * 10 + (p_[i_] - '0'), kInfinite - 1);
            ++i_;
        }
        value = std::uint32_t(v);
        return i_ > start;
    }

    // Reads one atom and at most one quantifier; anchors, \b, \B and lookaheads are marked
    // non-quantifiable, so "^*" or "(?=a)+" throw.
    NodeP parse_term() {
        const std::uint32_t c = p_[i_];
        NodeP atom;
        bool quantifiable = true;
        switch (c) {
            case '^':
                ++i_;
                atom = std::make_unique<Node>(Node::kBol);
                quantifiable = false;
                break;
            case '$':
                ++i_;
                atom = std::make_unique<Node>(Node::kEol);
                quantifiable = false;
                break;
            case '(': {
                ++i_;
                Node::Kind kind = Node::kSeq;
                // Only (?:, (?= and (?! are accepted, so lookbehind and named groups throw; plain
                // and (?: groups both reduce to their inner node, so nothing is captured.
                if (at('?')) {
                    ++i_;
                    if (at(':'))
                        kind = Node::kSeq;
                    else if (at('='))
                        kind = Node::kLook;
                    else if (at('!'))
                        kind = Node::kNegLook;
                    else
                        fail("invalid group");
                    ++i_;
                }
                NodeP inner = parse_alt();
                if (!at(')')) fail("missing ')'");
                ++i_;
                if (kind == Node::kSeq) {
                    atom = std::move(inner);
                } else {
                    atom = std::make_unique<Node>(kind);
                    atom->kids.push_back(std::move(inner));
                    quantifiable = false;
                }
                break;
            }
            case '[':
                atom = parse_class();
                break;
            case '.': {
                ++i_;
                atom = std::make_unique<Node>(Node::kAny);
                break;
            }
            case '\\': {
                ++i_;
                std::uint32_t unit = 0;
                std::vector<Range> ranges;
                switch (parse_escape(false, unit, ranges)) {
                    case Escape::kUnit:
                        atom = char_node(unit);
                        break;
                    case Escape::kClass: {
                        CharClass cls;
                        cls.ranges = std::move(ranges);
                        atom = class_node(std::move(cls));
                        break;
                    }
                    case Escape::kWordB:
                        atom = std::make_unique<Node>(Node::kWordB);
                        quantifiable = false;
                        break;
                    case Escape::kNotWordB:
                        atom = std::make_unique<Node>(Node::kNotWordB);
                        quantifiable = false;
                        break;
                }
                break;
            }
            // A quantifier with no atom before it throws, and so does a '{' wherever an atom is
            // expected, so a literal brace must be escaped.
            case '*':
            case '+':
            case '?':
            case '{':
                fail("nothing to repeat");
            default:
                // Any other unit, including ']', '}' and non-ASCII code points, is a literal.
                ++i_;
                atom = char_node(c);
                break;
        }
        std::uint32_t min = 0, max = 0;
        if (at('*')) {
            min = 0;
            max = kInfinite;
            ++i_;
        } else if (at('+')) {
            min = 1;
            max = kInfinite;
            ++i_;
        } else if (at('?')) {
            min = 0;
            max = 1;
            ++i_;
        } else if (at('{')) {
            ++i_;
            if (!parse_count(min)) fail("invalid quantifier");
            max = min;
            if (at(',')) {
                ++i_;
                // {n} sets max to min and {n,} leaves max unbounded; e.g. {2,5} gives min 2, max
                // 5, while {5,2} throws.
                if (!parse_count(max)) max = kInfinite;
            }
            if (!at('}')) fail("invalid quantifier");
            ++i_;
            if (max < min) fail("invalid quantifier range");
        } else {
            return atom;
        }
        if (!quantifiable) fail("nothing to repeat");
        auto rep = std::make_unique<Node>(Node::kRepeat);
        rep->min = min;
        rep->max = max;
        // A trailing '?' makes the repeat lazy, so optional iterations are tried only after the
        // rest of the pattern fails.
        if (at('?')) {
            rep->greedy = false;
            ++i_;
        }
        rep->kids.push_back(std::move(atom));
        return rep;
    }

    const std::vector<std::uint32_t>& p_;
    std::vector<CharClass>& classes_;
    std::size_t i_ = 0;
};

// Appends instructions straight into the Program's code vector, patching jump targets once their
// code exists; registers_ counts the Mark/Check slots the Matcher must allocate.
class Compiler {
public:
    explicit Compiler(std::vector<Inst>& code) : code_(code) {}
    int registers() const { return registers_; }

    void compile(const Node& n) {
        if (code_.size() > kMaxProgramSize) throw RegexError("pattern is too large");
        switch (n.kind) {
            case Node::kClass:
                emit({kOpClass, n.cls});
                break;
            case Node::kAny:
                emit({kOpAny});
                break;
            case Node::kSeq:
                for (const auto& k : n.kids) compile(*k);
                break;
            // Each alternative but the last gets a split preferring it (x) over the rest (y) and a
            // jump to the end patched afterwards; a|b|c compiles to split, a, jmp, split, b, jmp,
            // c.
            case Node::kAlt: {
                std::vector<std::size_t> to_end;
                for (std::size_t k = 0; k < n.kids.size(); ++k) {
                    if (k + 1 < n.kids.size()) {
                        const std::size_t split = emit({kOpSplit});
                        code_[split].x = pc();
                        compile(*n.kids[k]);
                        to_end.push_back(emit({kOpJmp}));
                        code_[split].y = pc();
                    } else {
                        compile(*n.kids[k]);
                    }
                }
                for (std::size_t j : to_end) code_[j].x = pc();
                break;
            }
            case Node::kRepeat:
                compile_repeat(n);
                break;
            case Node::kBol:
                emit({kOpBol});
                break;
            case Node::kEol:
                emit({kOpEol});
                break;
            case Node::kWordB:
                emit({kOpWordB});
                break;
            case Node::kNotWordB:
                emit({kOpNotWordB});
                break;
            case Node::kLook:
            case Node::kNegLook: {
                // The lookahead body is a separate sub-program ending in its own kOpMatch; x is
                // its start and y the instruction after it, where the outer program resumes.
                const std::size_t look = emit({n.kind == Node::kLook ? kOpLook : kOpNegLook});
                code_[look].x = pc();
                compile(*n.kids[0]);
                emit({kOpMatch});
                code_[look].y = pc();
                break;
            }
        }
    }

private:
    std::int32_t pc() const { return std::int32_t(code_.size()); }
    std::size_t emit(Inst inst) {
        code_.push_back(inst);
        return code_.size() - 1;
    }

    // One optional iteration (or a loop when `loop`): an iteration that
    // consumes nothing ends the repetition.
    void compile_optional(const Node& body, bool greedy, bool loop) {
        const std::size_t split = emit({kOpSplit});
        const std::int32_t reg = registers_++;
        const std::int32_t body_pc = pc();
        // Mark records the position at iteration start and Check fails if it has not moved, so a
        // body that can match empty, as in (a*)*, stops instead of looping forever.
        emit({kOpMark, reg});
        compile(body);
        emit({kOpCheck, reg});
        if (loop) emit({kOpJmp, std::int32_t(split)});
        const std::int32_t after = pc();
        // Greedy tries the body first and falls back to skipping it; lazy does the opposite.
        code_[split].x = greedy ? body_pc : after;
        code_[split].y = greedy ? after : body_pc;
    }

    void compile_repeat(const Node& n) {
        const Node& body = *n.kids[0];
        // A greedy repeat of one class or '.' becomes a single kOpRepeatClass that counts units
        // directly and gives them back one at a time, so even \s{512} stays one instruction; lazy
        // repeats take the general path.
        if (n.greedy && (body.kind == Node::kClass || body.kind == Node::kAny)) {
            Inst inst{kOpRepeatClass, body.kind == Node::kClass ? body.cls : -1};
            inst.min = n.min;
            inst.max = n.max;
            emit(inst);
            return;
        }
        // Other bodies are copied: min mandatory copies, then a loop for unbounded max or max -
        // min optional copies; e.g. (ab){1,3} compiles ab once plus two optional copies.
        for (std::uint32_t k = 0; k < n.min; ++k) compile(body);
        if (n.max == kInfinite) {
            compile_optional(body, n.greedy, true);
        } else {
            std::vector<std::size_t> splits;
            for (std::uint32_t k = n.min; k < n.max; ++k) {
                const std::size_t split = code_.size();
                compile_optional(body, n.greedy, false);
                splits.push_back(split);
            }
            // A failed optional iteration skips all later ones.
            for (std::size_t s : splits) {
                // Each copy's skip target is moved from just after that copy to the end of all
                // copies.
                if (n.greedy)
                    code_[s].y = pc();
                else
                    code_[s].x = pc();
            }
        }
    }

    std::vector<Inst>& code_;
    int registers_ = 0;
};

}  // namespace

// code ends with the top-level kOpMatch, classes is indexed by each class instruction's x, and
// registers sizes Matcher::regs_.
struct Regex::Program {
    std::vector<Inst> code;
    std::vector<CharClass> classes;
    int registers = 0;
};

namespace {

// Unit is std::uint8_t or char32_t; classes test each unit's numeric value, so byte text is
// matched one byte at a time.
template <typename Unit>
class Matcher {
public:
    Matcher(const Regex::Program& prog, const Unit* s, std::size_t n)
        : prog_(prog), s_(s), n_(n), regs_(std::size_t(prog.registers), 0) {}

    // Tries each start from `from` up to and including n_, so an empty match at the very end is
    // possible; with continuous only `from` is tried. The first start where run succeeds wins,
    // giving the leftmost match.
    bool search(std::size_t from, Regex::SearchOptions opt, std::size_t& match_begin, std::size_t& match_end) {
        from_ = from;
        opt_ = opt;
        for (std::size_t start = from_; start <= n_; ++start) {
            std::size_t end = 0;
            if (run(0, start, start, true, end)) {
                match_begin = start;
                match_end = end;
                return true;
            }
            if (opt_.continuous) break;
        }
        return false;
    }

private:
    // kBranch resumes at its pc and pos; kRepeat gives back one unit of a kOpRepeatClass run until
    // pos reaches aux, the minimum; kRestore puts a register's old value (aux) back.
    enum FrameKind : std::int32_t { kBranch, kRepeat, kRestore };
    struct Frame {
        FrameKind kind;
        std::int32_t pc;
        std::size_t pos;
        std::size_t aux;
    };

    bool matches(std::int32_t cls, std::size_t pos) const {
        const std::uint32_t c = std::uint32_t(s_[pos]);
        // cls -1 stands for '.', which rejects the line terminators \n, \r, U+2028 and U+2029.
        if (cls < 0) return c != '\n' && c != '\r' && c != 0x2028 && c != 0x2029;
        return prog_.classes[std::size_t(cls)].contains(c);
    }
    bool word_before(std::size_t pos) const {
        // Text before from_ counts only when prev_avail is set; otherwise the left side of the
        // search start is treated as non-word.
        const bool visible = pos > 0 && (pos > from_ || opt_.prev_avail);
        return visible && is_word_unit(std::uint32_t(s_[pos - 1]));
    }
    bool word_at(std::size_t pos) const { return pos < n_ && is_word_unit(std::uint32_t(s_[pos])); }

    // Runs the program from pc at pos; backtracking state lives on stack_ above
    // the entry size, so nested lookaheads share the one heap stack.
    bool run(std::int32_t pc, std::size_t pos, std::size_t start, bool top, std::size_t& out_end) {
        // Frames at or below base belong to callers: this run pops only its own and drops them on
        // success, so a lookahead that succeeded is never re-entered by later backtracking.
        const std::size_t base = stack_.size();
        for (;;) {
            const Inst& in = prog_.code[std::size_t(pc)];
            bool ok = true;
            switch (in.op) {
                case kOpClass:
                    ok = pos < n_ && matches(in.x, pos);
                    if (ok) {
                        ++pos;
                        ++pc;
                    }
                    break;
                case kOpAny:
                    ok = pos < n_ && matches(-1, pos);
                    if (ok) {
                        ++pos;
                        ++pc;
                    }
                    break;
                case kOpSplit:
                    // Saves the second choice and continues with the first.
                    stack_.push_back({kBranch, in.y, pos, 0});
                    pc = in.x;
                    break;
                case kOpJmp:
                    pc = in.x;
                    break;
                case kOpMark:
                    // The old register value is pushed as a kRestore frame, so backtracking past
                    // this Mark undoes it.
                    stack_.push_back({kRestore, in.x, 0, regs_[std::size_t(in.x)]});
                    regs_[std::size_t(in.x)] = pos;
                    ++pc;
                    break;
                case kOpCheck:
                    ok = pos != regs_[std::size_t(in.x)];
                    ++pc;
                    break;
                case kOpBol:
                    // '^' matches only at the search start and only when no earlier text is
                    // available; '$' matches only at the end of the text, with no multiline mode.
                    ok = pos == from_ && !opt_.prev_avail;
                    ++pc;
                    break;
                case kOpEol:
                    ok = pos == n_;
                    ++pc;
                    break;
                case kOpWordB:
                case kOpNotWordB:
                    // \b holds where word status differs on the two sides, \B where it is the
                    // same.
                    ok = (word_before(pos) != word_at(pos)) == (in.op == kOpWordB);
                    ++pc;
                    break;
                case kOpLook:
                case kOpNegLook: {
                    std::size_t ignored = 0;
                    // Runs the sub-program on the shared stack with top false, so an empty body
                    // match counts; pc then skips past the sub-program and pos stays where it was.
                    const bool found = run(in.x, pos, pos, false, ignored);
                    ok = found == (in.op == kOpLook);
                    pc = in.y;
                    break;
                }
                case kOpRepeatClass: {
                    // Counts greedily, capped by the remaining text and max. E.g. a{1,} on "aaab"
                    // gives k = 3 and a kRepeat frame at pos+3 with floor pos+1, so backtracking
                    // tries 2, then 1, then gives up on this instruction.
                    std::size_t limit = n_ - pos;
                    if (in.max != kInfinite) limit = std::min<std::size_t>(limit, in.max);
                    std::size_t k = 0;
                    while (k < limit && matches(in.x, pos + k)) ++k;
                    ok = k >= in.min;
                    if (ok) {
                        if (k > in.min) stack_.push_back({kRepeat, pc + 1, pos + k, pos + in.min});
                        pos += k;
                        ++pc;
                    }
                    break;
                }
                case kOpMatch:
                    // When not_null is set, a zero-length top-level match is refused and
                    // backtracking looks for a longer one; lookahead bodies (top false) accept any
                    // length.
                    if (!(top && opt_.not_null && pos == start)) {
                        out_end = pos;
                        stack_.resize(base);
                        return true;
                    }
                    ok = false;
                    break;
            }
            if (ok) continue;
            // Backtrack to the most recent choice of this run.
            bool resumed = false;
            // kRestore frames are undone and passed over; the first kBranch or kRepeat frame
            // resumes execution.
            while (stack_.size() > base && !resumed) {
                Frame& f = stack_.back();
                switch (f.kind) {
                    case kBranch:
                        pc = f.pc;
                        pos = f.pos;
                        stack_.pop_back();
                        resumed = true;
                        break;
                    case kRepeat:
                        pc = f.pc;
                        pos = --f.pos;
                        // The frame stays until it has offered every count down to the minimum.
                        if (f.pos == f.aux) stack_.pop_back();
                        resumed = true;
                        break;
                    case kRestore:
                        regs_[std::size_t(f.pc)] = f.aux;
                        stack_.pop_back();
                        break;
                }
            }
            // No choice left in this run: search moves to the next start, or the enclosing
            // lookahead sees no match.
            if (!resumed) return false;
        }
    }

    const Regex::Program& prog_;
    const Unit* s_;
    std::size_t n_;
    std::size_t from_ = 0;
    Regex::SearchOptions opt_;
    std::vector<std::size_t> regs_;
    std::vector<Frame> stack_;
};

// offsets lists segment lengths covering the text from its start; each segment gets its own
// Matcher, so no match crosses a segment border and anchors and \b see only that segment. The
// result lists lengths in order: each non-empty gap before a match, then the match.
template <typename Unit>
std::vector<std::uint64_t> split_units(const Regex& re, const Unit* units, std::size_t size,
                                       const std::vector<std::uint64_t>& offsets) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (std::uint64_t len64 : offsets) {
        const std::size_t len = std::size_t(len64);
        // Throws RegexError when the segments run past the text.
        if (start + len > size) throw RegexError("split offsets exceed the text");
        Matcher<Unit> m(re.program(), units + start, len);
        std::size_t last = 0, mb = 0, me = 0;
        bool found = m.search(0, {}, mb, me);
        while (found) {
            // E.g. \d+ on segment "ab12c" yields 2, 2, 1: gap "ab", match "12", tail "c".
            if (mb > last) out.push_back(mb - last);
            out.push_back(me - mb);
            last = me;
            // After an empty match, first retry at the same position with every option set, which
            // demands a non-empty match anchored there; if none exists, search again one unit
            // later so the loop always advances.
            if (me == mb) {
                // An empty match at the segment end leaves nothing more to search.
                if (me == len) break;
                const std::size_t at = me;
                if (m.search(at, {true, true, true}, mb, me)) continue;
                found = m.search(at + 1, {true, false, false}, mb, me);
            } else {
                // Continues at the match end, so pieces never overlap.
                found = m.search(me, {true, false, false}, mb, me);
            }
        }
        if (last < len) out.push_back(len - last);
        start += len;
    }
    return out;
}

}  // namespace

// Parse errors and oversize programs throw RegexError from here; the top-level kOpMatch is
// appended after compiling, so running from pc 0 executes the whole pattern and stops there.
Regex::Regex(const std::vector<std::uint32_t>& pattern) : program_(std::make_unique<Program>()) {
    Parser parser(pattern, program_->classes);
    const NodeP root = parser.parse();
    Compiler compiler(program_->code);
    compiler.compile(*root);
    program_->code.push_back({kOpMatch});
    program_->registers = compiler.registers();
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Each call builds a fresh Matcher holding its own registers and stack, so a const Regex keeps no
// match state; positions are unit indexes into [begin, end).
bool Regex::search(const std::uint8_t* begin, const std::uint8_t* end, std::size_t from, SearchOptions options,
                   std::size_t& match_begin, std::size_t& match_end) const {
    Matcher<std::uint8_t> m(*program_, begin, std::size_t(end - begin));
    return m.search(from, options, match_begin, match_end);
}

bool Regex::search(const char32_t* begin, const char32_t* end, std::size_t from, SearchOptions options,
                   std::size_t& match_begin, std::size_t& match_end) const {
    Matcher<char32_t> m(*program_, begin, std::size_t(end - begin));
    return m.search(from, options, match_begin, match_end);
}

// Byte and char32_t entry points share one template; only the unit width differs.
std::vector<std::uint64_t> regex_split_units(const Regex& re, const std::uint8_t* units, std::size_t size,
                                             const std::vector<std::uint64_t>& offsets) {
    return split_units(re, units, size, offsets);
}

std::vector<std::uint64_t> regex_split_units(const Regex& re, const char32_t* units, std::size_t size,
                                             const std::vector<std::uint64_t>& offsets) {
    return split_units(re, units, size, offsets);
}

}  // namespace engine::tokenizers
