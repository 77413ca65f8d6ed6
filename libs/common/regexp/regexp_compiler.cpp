// From a pattern to a program, in two passes: one that checks and measures, one that writes.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "libs/common/regexp/regexp_parser.h"

namespace CORE {
namespace {

class CRegValidator final : public CRegCompilerBase {
public:
    using CRegCompilerBase::CRegCompilerBase;

    [[nodiscard]] size_t size() const { return size_; }

private:
    void emitUnit(wchar_t) override { grow(1); }
    Node emitNode(Opcode) override {
        grow(regexpProgram::kNodeSize);
        return regexpProgram::kNoNode;
    }
    void insertNode(Opcode, Node) override { grow(regexpProgram::kNodeSize); }
    void linkTail(Node, Node) override {}
    void linkOperandTail(Node, Node) override {}

    /// Fails at once: five characters of a pattern can ask for 65535 units.
    void grow(size_t units) {
        size_ += units;
        if (size_ >= regexpProgram::kSizeLimit) throw RegexpError::tooBig;
    }

    size_t size_ = regexpProgram::kFirstNode;
};

class CRegCompiler final : public CRegCompilerBase, private CRegProgramAccessor {
public:
    CRegCompiler(const wchar_t* pattern, std::vector<wchar_t>& code)
        : CRegCompilerBase{pattern}, CRegProgramAccessor{code}, out_{code} {
        out_.push_back(regexpProgram::kMarker);
    }

private:
    void emitUnit(wchar_t unit) override { out_.push_back(unit); }

    Node emitNode(Opcode kind) override {
        const auto node = static_cast<Node>(out_.size());
        insertNode(kind, node);
        return node;
    }

    void insertNode(Opcode kind, Node before) override {
        out_.insert(out_.begin() + before, {static_cast<wchar_t>(kind), 0, 0});
    }

    void linkTail(Node node, Node target) override {
        while (next(node) != regexpProgram::kNoNode) node = next(node);
        out_[node + 1] = static_cast<wchar_t>(std::abs(target - node));
    }

    void linkOperandTail(Node node, Node target) override {
        if (opcode(node) == opAlternative) linkTail(operand(node), target);
    }

    std::vector<wchar_t>& out_;
};

/// Every ASCII letter outside brackets becomes the set of its two cases.
std::wstring withBothCases(std::wstring_view pattern) {
    constexpr wchar_t kCaseBit = L'a' - L'A';
    std::wstring result;
    bool inSet = false;
    for (const wchar_t c : pattern) {
        if (c == L'[' || c == L']') inSet = c == L'[';
        const auto lower = static_cast<wchar_t>(c | kCaseBit);
        if (inSet || lower < L'a' || lower > L'z') {
            result += c;
        } else {
            result += {L'[', static_cast<wchar_t>(lower - kCaseBit), lower, L']'};
        }
    }
    return result;
}

/// The longest literal in the chain from `node` on; the later of two as long.
Node longestLiteral(const CRegProgramAccessor& nodes, Node node) {
    Node longest = regexpProgram::kNoNode;
    size_t longestLength = 0;
    for (; node != regexpProgram::kNoNode; node = nodes.next(node)) {
        if (nodes.opcode(node) != opLiteral) continue;
        const size_t length = std::wcslen(nodes.characters(node));
        if (length < longestLength) continue;
        longest = node;
        longestLength = length;
    }
    return longest;
}

/// Notes what spares a search its hopeless attempts. Nothing is certain of a pattern with several alternatives.
void findShortcuts(regexpProgram& program, bool startsLoop) {
    const CRegProgramAccessor nodes{program.code};
    if (nodes.opcode(nodes.next(regexpProgram::kFirstNode)) != opEnd) return;

    const Node first = CRegProgramAccessor::operand(regexpProgram::kFirstNode);
    if (nodes.opcode(first) == opLiteral) program.startCharacter = *nodes.characters(first);
    program.anchored = nodes.opcode(first) == opTextStart;
    if (startsLoop) program.requiredLiteral = longestLiteral(nodes, first);
}

void compile(regexpProgram& program, const wchar_t* pattern) {
    CRegValidator validator{pattern};
    const bool startsLoop = validator.parse();
    program.code.reserve(validator.size());
    CRegCompiler{pattern, program.code}.parse();
    findShortcuts(program, startsLoop);
}

}  // namespace

void compilePattern(regexpProgram& program, const wchar_t* pattern, bool ignoreCase) {
    if (!pattern) return program.fail(RegexpError::nullPattern);
    try {
        compile(program, ignoreCase ? withBothCases(pattern).c_str() : pattern);
    } catch (RegexpError error) {
        program.fail(error);
    }
}

}  // namespace CORE
