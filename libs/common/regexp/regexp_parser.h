/// The grammar of a pattern, apart from what is made of it.
#pragma once

#include "libs/common/regexp/regexp_program.h"

namespace CORE {

/// Parses a pattern by recursive descent, at most nine groups deep, and describes its code through five operations. One
/// subclass measures the code, another writes it. A fault is thrown as its RegexpError.
class CRegCompilerBase {
public:
    explicit CRegCompilerBase(const wchar_t* pattern) : at_{pattern} {}
    virtual ~CRegCompilerBase() = default;

    /// Parses the whole pattern. True if it begins with a "*" or "+" repetition.
    bool parse() { return parseExpression(false).startsLoop; }

protected:
    virtual void emitUnit(wchar_t unit) = 0;
    virtual Node emitNode(Opcode opcode) = 0;

    /// Moves the code from `operand` on out of the way, and puts a new node in its place.
    virtual void insertNode(Opcode opcode, Node operand) = 0;

    /// Makes `target` the next node of the last one in the chain that starts at `node`.
    virtual void linkTail(Node node, Node target) = 0;

    /// The same for the operand of `node`, if that is an alternative.
    virtual void linkOperandTail(Node node, Node target) = 0;

private:
    struct Construct {
        Node first = regexpProgram::kNoNode;
        bool hasWidth = false;    ///< It cannot match the empty text.
        bool simple = false;      ///< It matches exactly one character.
        bool startsLoop = false;  ///< It begins with a "*" or "+" repetition.
    };

    Construct parseExpression(bool isGroup);
    Construct parseAlternative();
    Construct parsePiece();
    Construct parseAtom();
    Construct parseSet();
    Construct parseLiteral();

    void emitZeroOrMore(const Construct& atom);
    void emitOneOrMore(const Construct& atom);
    void emitOptional(const Construct& atom);

    /// Ends the choice at `node` with an alternative that matches nothing, and returns the node where both meet.
    Node emitEmptyAlternative(Node node);

    bool accept(wchar_t c);

    const wchar_t* at_;
    unsigned nextGroup_ = 1;
};

}  // namespace CORE
