/// A compiled regular expression: its code, what speeds up a search, and the last match.
///
/// The code is a marker followed by nodes of three 16-bit units: the opcode, the distance to the next node (0 for none)
/// and a spare. A node's operand, if it has one, follows directly.
#pragma once

#include <relaymesh/corestring.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/common/regexp/regexp_errors.h"

namespace CORE {

enum Opcode : uint16_t {
    opEnd = 0,
    opTextStart = 1,
    opTextEnd = 2,
    opAnyChar = 3,
    opInSet = 4,        ///< Operand: the members, terminated.
    opNotInSet = 5,     ///< The same.
    opAlternative = 6,  ///< Operand: a chain of nodes. The alternatives of one choice are each other's next node.
    opLoopBack = 7,     ///< Its next node lies before it.
    opLiteral = 8,      ///< Operand: the characters, terminated.
    opEmpty = 9,
    opZeroOrMore = 10,  ///< Operand: a node that matches exactly one character.
    opOneOrMore = 11,   ///< The same.
    opWordStart = 12,
    opWordEnd = 13,
    opGroupOpen = 20,   ///< Plus the group's number.
    opGroupClose = 30,  ///< The same.
};

/// The index of a node's first unit in the code.
using Node = uint16_t;

struct regexpProgram {
    static constexpr wchar_t kMarker = 0xFF9C;
    static constexpr Node kNoNode = 0;
    static constexpr Node kFirstNode = 1;
    static constexpr size_t kNodeSize = 3;
    /// A program stays below this many units, so that every distance fits in a signed one.
    static constexpr size_t kSizeLimit = INT16_MAX;
    /// The whole match and nine groups.
    static constexpr unsigned kGroups = 10;

    /// Offsets into the text, not pointers: a copy of a Regexp has a text of its own.
    struct Group {
        size_t start = wstr::npos;
        size_t end = wstr::npos;

        [[nodiscard]] bool tookPart() const { return start != wstr::npos; }
    };
    using Groups = std::array<Group, kGroups>;

    [[nodiscard]] bool compiled() const { return !code.empty(); }
    void fail(RegexpError reason) { error = CRegErrorHandler::textOf(reason); }

    wstr error;
    std::vector<wchar_t> code;  ///< Empty unless the pattern compiled.

    wchar_t startCharacter = 0;      ///< What every match begins with, if not 0.
    bool anchored = false;           ///< Every match begins at the start of the text.
    Node requiredLiteral = kNoNode;  ///< A literal that every match contains.

    Groups groups;
    int groupCount = -1;
    const wchar_t* borrowedText = nullptr;  ///< The text of the last match; null when it is the one a Regexp stores.
};

/// Reads the nodes of a program's code.
class CRegProgramAccessor {
public:
    explicit CRegProgramAccessor(const std::vector<wchar_t>& code) : code_{code} {}

    [[nodiscard]] Opcode opcode(Node node) const { return static_cast<Opcode>(code_[node]); }
    [[nodiscard]] static Node operand(Node node) { return static_cast<Node>(node + regexpProgram::kNodeSize); }

    /// The terminated operand of a literal or a set.
    [[nodiscard]] const wchar_t* characters(Node node) const { return &code_[operand(node)]; }

    [[nodiscard]] Node next(Node node) const {
        const int distance = code_[node + 1];
        if (distance == 0) return regexpProgram::kNoNode;
        return static_cast<Node>(opcode(node) == opLoopBack ? node - distance : node + distance);
    }

private:
    const std::vector<wchar_t>& code_;
};

/// Compiles the pattern into an empty program, or leaves the reason why not in its error text.
void compilePattern(regexpProgram& program, const wchar_t* pattern, bool ignoreCase);

/// Looks for the first match in a terminated text and records its groups; without one, no group has taken part.
bool searchText(regexpProgram& program, const wchar_t* text);

}  // namespace CORE
