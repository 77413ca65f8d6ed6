/// The errors of compiling, matching and replacing.
#pragma once

namespace CORE {

enum class RegexpError {
    unknown = 0,
    nullText = 1,
    corruptedProgram = 2,
    unknownOpcode = 3,
    missingNode = 4,
    operandNotSimple = 5,
    corruptedOpcode = 6,
    nullReplacement = 7,
    damagedProgram = 8,
    damagedMatch = 9,
    nullPattern = 10,
    tooBig = 11,
    tooManyGroups = 12,
    unterminatedGroup = 13,
    unmatchedParenthesis = 14,
    junkOnEnd = 15,
    emptyOperand = 16,
    nestedRepetition = 17,
    invalidRange = 18,
    unterminatedSet = 19,
    missingAtom = 20,
    repeatsNothing = 21,
    trailingBackslash = 22,
    emptyLiteral = 23,
    noProgram = 24,
    searchTooComplex = 25,
};

/// The one table of error texts.
class CRegErrorHandler {
public:
    static const wchar_t* textOf(RegexpError error);
};

}  // namespace CORE
