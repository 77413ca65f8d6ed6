// Running a program over a text. Backtracking uses a stack on the heap, never the thread's.
#include <cwchar>
#include <new>

#include "libs/common/regexp/regexp_program.h"

namespace CORE {
namespace {

/// Each loop through a group remembers a few choices per character, so this serves texts of millions of characters;
/// a search that would need more ends in an error, never in a "no match" that it did not establish.
constexpr size_t kMaxRememberedBytes = size_t{128} << 20;

/// What one search may spend, counted in nodes matched, choices gone back to and characters compared or repeated: a
/// fraction of a second of work, and some fourteen times what a repeated group over a million characters takes. It ends
/// a search whose choices multiply with its text, as those of an alternative that repeats a group again from every
/// position do.
constexpr uint64_t kSearchStepLimit = 100'000'000;

constexpr bool isWordCharacter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

class Matcher : private CRegProgramAccessor {
public:
    Matcher(regexpProgram& program, const wchar_t* text)
        : CRegProgramAccessor{program.code}, program_{program}, text_{text} {}

    /// False also when the search gave up; `gaveUp` tells which.
    bool search() {
        const Node required = program_.requiredLiteral;
        if (required != regexpProgram::kNoNode && !std::wcsstr(text_, characters(required))) return false;

        for (size_t start = 0; start != wstr::npos && !gaveUp_; start = nextStart(start)) {
            if (attempt(start)) return true;
        }
        return false;
    }

    [[nodiscard]] bool gaveUp() const { return gaveUp_; }

private:
    /// What to do on coming back to a node. Kept small: a long search remembers millions of them.
    struct Remembered {
        enum Kind : uint8_t {
            otherAlternative,  ///< Go on at `node` and `position`.
            shorterRun,        ///< Go on at `node`, from a position before `position` but not before `floor()`.
            earlierBoundary,   ///< Put `position` back into the group boundary that `node` records.
        };

        [[nodiscard]] size_t floor() const { return position - floorBelow; }

        size_t position;
        uint32_t floorBelow;
        Node node;
        Kind kind;
    };
    static_assert(sizeof(Remembered) == 16);
    static constexpr size_t kMaxRemembered = kMaxRememberedBytes / sizeof(Remembered);

    [[nodiscard]] size_t nextStart(size_t start) const {
        if (program_.anchored || text_[start] == 0) return wstr::npos;
        if (program_.startCharacter == 0) return start + 1;
        const wchar_t* found = std::wcschr(text_ + start + 1, program_.startCharacter);
        return found ? static_cast<size_t>(found - text_) : wstr::npos;
    }

    /// A failed attempt has undone all that it recorded, so the next starts clean.
    bool attempt(size_t start) {
        position_ = start;
        node_ = regexpProgram::kFirstNode;
        while (opcode(node_) != opEnd) {
            if (!(step() || backtrack()) || gaveUp_) return false;
        }
        program_.groups[0] = {start, position_};
        return true;
    }

    /// Matches the current node and moves on to the one that follows it.
    bool step() {
        if (!spend(1)) return false;
        const Node node = node_;
        node_ = next(node);
        switch (opcode(node)) {
            case opTextStart: return position_ == 0;
            case opTextEnd: return current() == 0;
            case opWordStart: return isWordCharacter(current()) && (position_ == 0 || !isWordCharacter(previous()));
            case opWordEnd: return !isWordCharacter(current());
            case opAnyChar:
            case opInSet:
            case opNotInSet: return takeCharacter(node);
            case opLiteral: return takeLiteral(node);
            case opZeroOrMore: return takeRun(operand(node), 0);
            case opOneOrMore: return takeRun(operand(node), 1);
            case opEmpty:
            case opLoopBack: return true;
            case opAlternative:
                if (opcode(node_) == opAlternative) remember(Remembered::otherAlternative, node_, position_);
                node_ = operand(node);
                return true;
            default:
                remember(Remembered::earlierBoundary, node, boundary(node));
                boundary(node) = position_;
                return true;
        }
    }

    /// Returns to the latest choice that has another way; false when none is left.
    bool backtrack() {
        while (!stack_.empty() && spend(1)) {
            const Remembered last = stack_.back();
            stack_.pop_back();
            if (last.kind == Remembered::earlierBoundary) {
                boundary(last.node) = last.position;
                continue;
            }
            node_ = last.node;
            position_ = last.position;
            if (last.kind == Remembered::otherAlternative) return true;
            --position_;
            if (settleRun(last.floor())) return true;
        }
        return false;
    }

    /// False, and the search gives up, once the steps exceed the limit.
    bool spend(uint64_t steps) {
        if (steps > stepsLeft_) {
            gaveUp_ = true;
            return false;
        }
        stepsLeft_ -= steps;
        return true;
    }

    void remember(Remembered::Kind kind, Node node, size_t position, size_t floorBelow = 0) {
        if (stack_.size() == kMaxRemembered || floorBelow > UINT32_MAX) {
            gaveUp_ = true;
            return;
        }
        try {
            stack_.push_back({position, static_cast<uint32_t>(floorBelow), node, kind});
        } catch (const std::bad_alloc&) {
            gaveUp_ = true;
        }
    }

    /// The start or end of a group that an opening or closing node records.
    size_t& boundary(Node node) {
        const unsigned kind = opcode(node);
        auto& groups = program_.groups;
        return kind > opGroupClose ? groups[kind - opGroupClose].end : groups[kind - opGroupOpen].start;
    }

    [[nodiscard]] wchar_t current() const { return text_[position_]; }
    [[nodiscard]] wchar_t previous() const { return text_[position_ - 1]; }

    /// For the nodes that match exactly one character.
    [[nodiscard]] bool accepts(Node node, wchar_t c) const {
        if (c == 0) return false;
        if (opcode(node) == opAnyChar) return true;
        const bool listed = std::wcschr(characters(node), c) != nullptr;
        return listed != (opcode(node) == opNotInSet);
    }

    bool takeCharacter(Node node) {
        if (!accepts(node, current())) return false;
        ++position_;
        return true;
    }

    bool takeLiteral(Node node) {
        const wchar_t* expected = characters(node);
        const size_t start = position_;
        for (; *expected && *expected == current(); ++expected) ++position_;
        return spend(position_ - start) && *expected == 0;
    }

    bool takeRun(Node repeated, size_t minimum) {
        const size_t floor = position_ + minimum;
        const size_t start = position_;
        while (takeCharacter(repeated)) {
        }
        return spend(position_ - start) && position_ >= floor && settleRun(floor);
    }

    /// Shortens a run until a literal that follows it could begin, and remembers that it might be shortened further.
    bool settleRun(size_t floor) {
        if (opcode(node_) == opLiteral) {
            for (const wchar_t wanted = *characters(node_); current() != wanted; --position_) {
                if (position_ == floor) return false;
            }
        }
        if (position_ > floor) remember(Remembered::shorterRun, node_, position_, position_ - floor);
        return true;
    }

    regexpProgram& program_;
    const wchar_t* text_;
    size_t position_ = 0;
    Node node_ = regexpProgram::kNoNode;
    std::vector<Remembered> stack_;
    uint64_t stepsLeft_ = kSearchStepLimit;
    /// The stack is full or the steps are spent, which ends the search: what it would find now need not be the match.
    bool gaveUp_ = false;
};

}  // namespace

bool searchText(regexpProgram& program, const wchar_t* text) {
    program.groups = {};
    if (!text || !program.compiled()) {
        program.fail(text ? RegexpError::corruptedProgram : RegexpError::nullText);
        return false;
    }
    Matcher matcher{program, text};
    if (matcher.search()) return true;
    program.groups = {};
    if (matcher.gaveUp()) program.fail(RegexpError::searchTooComplex);
    return false;
}

}  // namespace CORE
