#include "libs/common/regexp/regexp_parser.h"

namespace CORE {
namespace {

constexpr bool isOneOf(wchar_t c, std::wstring_view set) {
    return set.find(c) != std::wstring_view::npos;
}

constexpr bool isRepetition(wchar_t c) {
    return isOneOf(c, L"*+?");
}

constexpr bool endsAlternative(wchar_t c) {
    return c == 0 || isOneOf(c, L"|)");
}

/// The units of the pattern that one literal character takes: two with its backslash.
constexpr size_t literalWidth(const wchar_t* at) {
    return *at == L'\\' ? 2 : 1;
}

constexpr bool continuesLiteral(const wchar_t* at) {
    if (*at == L'\\') return at[1] != 0 && !isOneOf(at[1], L"<>");
    return *at != 0 && !isRepetition(*at) && !isOneOf(*at, L"\n$().[^|");
}

constexpr Opcode forGroup(Opcode base, unsigned group) {
    return static_cast<Opcode>(base + group);
}

}  // namespace

bool CRegCompilerBase::accept(wchar_t c) {
    if (*at_ != c) return false;
    ++at_;
    return true;
}

CRegCompilerBase::Construct CRegCompilerBase::parseExpression(bool isGroup) {
    Construct expression{.hasWidth = true};
    const unsigned group = isGroup ? nextGroup_++ : 0;
    if (group == regexpProgram::kGroups) throw RegexpError::tooManyGroups;

    // The opening node, if any, and the alternatives form one chain.
    std::vector<Node> chain;
    const auto extendChain = [&](Node node) {
        if (!chain.empty()) linkTail(chain.back(), node);
        chain.push_back(node);
    };
    if (isGroup) extendChain(emitNode(forGroup(opGroupOpen, group)));
    do {
        const Construct alternative = parseAlternative();
        extendChain(alternative.first);
        expression.hasWidth = expression.hasWidth && alternative.hasWidth;
        expression.startsLoop = expression.startsLoop || alternative.startsLoop;
    } while (accept(L'|'));

    const Node closing = emitNode(isGroup ? forGroup(opGroupClose, group) : opEnd);
    linkTail(chain.back(), closing);
    for (const Node node : chain) linkOperandTail(node, closing);

    if (accept(L')') != isGroup) throw isGroup ? RegexpError::unterminatedGroup : RegexpError::unmatchedParenthesis;
    expression.first = chain.front();
    return expression;
}

CRegCompilerBase::Construct CRegCompilerBase::parseAlternative() {
    Construct alternative{.first = emitNode(opAlternative)};
    if (endsAlternative(*at_)) {
        emitNode(opEmpty);
        return alternative;
    }

    Construct piece = parsePiece();
    alternative.startsLoop = piece.startsLoop;
    alternative.hasWidth = piece.hasWidth;
    while (!endsAlternative(*at_)) {
        const Node previous = piece.first;
        piece = parsePiece();
        linkTail(previous, piece.first);
        alternative.hasWidth = alternative.hasWidth || piece.hasWidth;
    }
    return alternative;
}

CRegCompilerBase::Construct CRegCompilerBase::parsePiece() {
    const Construct atom = parseAtom();
    if (!isRepetition(*at_)) return atom;

    // A loop must consume something in each round, or it would never end.
    const wchar_t repetition = *at_++;
    const bool loops = repetition != L'?';
    if (loops && !atom.hasWidth) throw RegexpError::emptyOperand;

    switch (repetition) {
        case L'*': emitZeroOrMore(atom); break;
        case L'+': emitOneOrMore(atom); break;
        default: emitOptional(atom); break;
    }
    if (isRepetition(*at_)) throw RegexpError::nestedRepetition;
    return {.first = atom.first, .hasWidth = repetition == L'+', .startsLoop = loops};
}

void CRegCompilerBase::emitZeroOrMore(const Construct& atom) {
    insertNode(atom.simple ? opZeroOrMore : opAlternative, atom.first);
    if (atom.simple) return;

    const Node loopBack = emitNode(opLoopBack);
    linkOperandTail(atom.first, loopBack);
    linkTail(loopBack, atom.first);
    emitEmptyAlternative(atom.first);
}

void CRegCompilerBase::emitOneOrMore(const Construct& atom) {
    if (atom.simple) return insertNode(opOneOrMore, atom.first);

    const Node again = emitNode(opAlternative);
    linkTail(atom.first, again);
    linkTail(emitNode(opLoopBack), atom.first);
    emitEmptyAlternative(again);
}

void CRegCompilerBase::emitOptional(const Construct& atom) {
    insertNode(opAlternative, atom.first);
    linkOperandTail(atom.first, emitEmptyAlternative(atom.first));
}

Node CRegCompilerBase::emitEmptyAlternative(Node node) {
    linkTail(node, emitNode(opAlternative));
    const Node empty = emitNode(opEmpty);
    linkTail(node, empty);
    return empty;
}

CRegCompilerBase::Construct CRegCompilerBase::parseAtom() {
    if (isRepetition(*at_)) throw RegexpError::repeatsNothing;
    if (accept(L'^')) return {.first = emitNode(opTextStart)};
    if (accept(L'$')) return {.first = emitNode(opTextEnd)};
    if (accept(L'.')) return {.first = emitNode(opAnyChar), .hasWidth = true, .simple = true};
    if (accept(L'[')) return parseSet();
    if (accept(L'(')) return parseExpression(true);
    if (*at_ != L'\\' || continuesLiteral(at_)) return parseLiteral();

    ++at_;
    if (accept(L'<')) return {.first = emitNode(opWordStart)};
    if (accept(L'>')) return {.first = emitNode(opWordEnd)};
    throw RegexpError::trailingBackslash;
}

CRegCompilerBase::Construct CRegCompilerBase::parseSet() {
    const Node node = emitNode(accept(L'^') ? opNotInSet : opInSet);

    // The first member is a member whatever it is.
    for (const wchar_t* const first = at_; at_ == first || *at_ != L']'; ++at_) {
        if (*at_ == 0) throw RegexpError::unterminatedSet;
        if (at_ == first || *at_ != L'-' || at_[1] == L']' || at_[1] == 0) {
            emitUnit(*at_);
            continue;
        }
        const unsigned from = at_[-1];
        const unsigned to = *++at_;
        if (from > to) throw RegexpError::invalidRange;
        for (unsigned member = from + 1; member <= to; ++member) emitUnit(static_cast<wchar_t>(member));
    }
    ++at_;
    emitUnit(0);
    return {.first = node, .hasWidth = true, .simple = true};
}

CRegCompilerBase::Construct CRegCompilerBase::parseLiteral() {
    const Node node = emitNode(opLiteral);
    size_t length = 0;

    // A character that is about to be repeated is left for a literal of its own.
    do {
        at_ += literalWidth(at_);
        emitUnit(at_[-1]);
        ++length;
    } while (continuesLiteral(at_) && !isRepetition(at_[literalWidth(at_)]));
    emitUnit(0);
    return {.first = node, .hasWidth = true, .simple = length == 1};
}

}  // namespace CORE
