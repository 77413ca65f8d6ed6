#include "libs/common/regexp/regexp_errors.h"

#include <algorithm>
#include <iterator>

namespace CORE {
namespace {

struct ErrorText {
    RegexpError error;
    const wchar_t* text;
};

using enum RegexpError;

/// The last row stands for every code that is not listed.
constexpr ErrorText kErrorTexts[] = {
    {nullText, L"NULL argument to regexec"},
    {corruptedProgram, L"corrupted regexp"},
    {unknownOpcode, L"regexp corruption"},
    {missingNode, L"corrupted pointers"},
    {operandNotSimple, L"internal error: bad call of regrepeat"},
    {corruptedOpcode, L"corrupted opcode"},
    {nullReplacement, L"NULL parm to regsub"},
    {damagedProgram, L"damaged regexp fed to regsub"},
    {damagedMatch, L"damaged match string"},
    {nullPattern, L"NULL argument to regcomp"},
    {tooBig, L"regexp too big"},
    {tooManyGroups, L"too many ()"},
    {unterminatedGroup, L"unterminated ()"},
    {unmatchedParenthesis, L"unmatched ()"},
    {junkOnEnd, L"internal error: junk on end"},
    {emptyOperand, L"*+ operand could be empty"},
    {nestedRepetition, L"nested *?+"},
    {invalidRange, L"invalid [] range"},
    {unterminatedSet, L"unmatched []"},
    {missingAtom, L"internal error: \\0|) unexpected"},
    {repeatsNothing, L"?+* follows nothing"},
    {trailingBackslash, L"trailing \\"},
    {emptyLiteral, L"internal error: strcspn 0"},
    {noProgram, L"NULL regexp"},
    {searchTooComplex, L"regexp search too complex"},
    {unknown, L"Unknown error"},
};

}  // namespace

const wchar_t* CRegErrorHandler::textOf(RegexpError error) {
    return std::ranges::find(kErrorTexts, std::end(kErrorTexts) - 1, error, &ErrorText::error)->text;
}

}  // namespace CORE
